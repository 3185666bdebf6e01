# Video benchmarks: decoding a 1080p H.264 frame into the device and drawing it
# (fit, 1080p output) - the stages between a frame's arrival and its present call.
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND)
  return()
endif()
add_executable(bench_video video_bench.cpp)
target_compile_options(bench_video PRIVATE ${TW_WARNINGS})
target_link_libraries(bench_video PRIVATE tw_video_decoder tw_renderer tw_sim_agent_video spdlog::spdlog
  benchmark::benchmark SDL2::SDL2)
