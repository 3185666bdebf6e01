# The session's video path at 1080p60 H.264 on the agent simulator's moving
# picture, in one run: last datagram to present next to decode alone and draw
# + present alone (the path adds under 1 ms), and showing a picture the
# engine's way next to a minimal GL program of its own (within 1.15x).
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND)
  return()
endif()
add_executable(bench_video_pipeline video_pipeline_bench.cpp)
target_compile_options(bench_video_pipeline PRIVATE ${TW_WARNINGS})
target_link_libraries(bench_video_pipeline PRIVATE tw_session_video tw_video_decoder tw_renderer tw_platform_gpu
  tw_sim_agent_video tw_sim_agent_fec benchmark::benchmark SDL2::SDL2 spdlog::spdlog OpenGL::OpenGL PkgConfig::AV)
