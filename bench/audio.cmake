# Audio benchmarks: decode + push cost per packet and the playout queue held under jitter.
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND)
  return()
endif()
add_executable(bench_audio audio_bench.cpp)
target_compile_options(bench_audio PRIVATE ${TW_WARNINGS})
target_link_libraries(bench_audio PRIVATE tw_audio tw_platform_audio_manual tw_sim_agent_audio tw_platform_clock
  spdlog::spdlog benchmark::benchmark)
