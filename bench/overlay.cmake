# Overlay benchmarks: the statistics panel's update, layout and drawing per
# frame at 1080p next to the renderer's own present.
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND)
  return()
endif()
add_executable(bench_overlay overlay_bench.cpp)
target_compile_options(bench_overlay PRIVATE ${TW_WARNINGS})
target_link_libraries(bench_overlay PRIVATE tw_overlay_ui tw_ui_gl tw_renderer spdlog::spdlog benchmark::benchmark SDL2::SDL2)
