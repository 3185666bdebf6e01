# Input latency: from an SDL input event to the send call of its sealed datagram
# (target: 95th percentile under 1 ms).
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND)
  return()
endif()
add_executable(bench_input input_latency_bench.cpp)
target_compile_options(bench_input PRIVATE ${TW_WARNINGS})
target_link_libraries(bench_input PRIVATE tw_raw_input tw_input_gate tw_input_sender tw_platform_clock SDL2::SDL2
  spdlog::spdlog benchmark::benchmark)
