# The session's video path end to end in one process: a frame's last datagram
# to its present call at 1080p60 H.264 (target: decode time plus under 2 ms).
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND)
  return()
endif()
add_executable(bench_video_pipeline video_pipeline_bench.cpp)
target_compile_options(bench_video_pipeline PRIVATE ${TW_WARNINGS})
target_link_libraries(bench_video_pipeline PRIVATE tw_session_video tw_sim_agent_video tw_sim_agent_fec
  benchmark::benchmark SDL2::SDL2 spdlog::spdlog)
