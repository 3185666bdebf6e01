# Media socket: receive + open of 1200-byte video datagrams on one core, beside
# libsodium's bare ChaCha20-Poly1305 open rate (target: at least 80% of it).
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND)
  return()
endif()
add_executable(bench_media_receive media_receive_bench.cpp)
target_compile_options(bench_media_receive PRIVATE ${TW_WARNINGS})
target_link_libraries(bench_media_receive PRIVATE tw_udp_receiver tw_decryption PkgConfig::SODIUM spdlog::spdlog
  benchmark::benchmark)
