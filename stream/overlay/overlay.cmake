# The overlay controller: first-frame status, statistics display, session menu
# and quality picker, on the overlay's user interface.
tw_library(tw_overlay
  SOURCES overlay.cpp overlay_model.cpp
  PUBLIC_LIBS tw_overlay_ui tw_ui_gl tw_hotkeys tw_engine_language tw_platform_clock SDL2::SDL2
  PRIVATE_LIBS spdlog::spdlog)
tw_test(tw_overlay_model_test SOURCES overlay_model_test.cpp LIBS tw_overlay)
# On a real GL device through SDL's offscreen driver; the controller is shared
# by the render thread and the main thread.
tw_test(tw_overlay_test SOURCES overlay_test.cpp LIBS tw_overlay spdlog::spdlog LABELS tsan
  ENV SDL_VIDEODRIVER=offscreen "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/stream/platform/gpu/tsan.supp")
