# Renderer: the session's GPU device, swap chain and NV12-to-BGRA video processor.
tw_library(tw_renderer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/d3d11_renderer.cpp ${CMAKE_CURRENT_LIST_DIR}/render_layout.cpp
  PUBLIC_LIBS tw_platform_gpu tw_platform_clock spdlog::spdlog SDL2::SDL2)
tw_test(tw_renderer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/d3d11_renderer_test.cpp
  LIBS tw_renderer tw_video_decoder tw_sim_agent_video
  LABELS tsan ENV SDL_VIDEODRIVER=offscreen "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/stream/platform/gpu/tsan.supp")
