# The overlay controller: first-frame status, statistics display, session menu
# and quality picker, on the overlay's user interface.
tw_library(tw_overlay
  SOURCES overlay.cpp overlay_model.cpp
  PUBLIC_LIBS tw_overlay_ui tw_ui_gl tw_hotkeys tw_cli tw_platform_clock SDL2::SDL2
  PRIVATE_LIBS spdlog::spdlog)
tw_test(tw_overlay_model_test SOURCES overlay_model_test.cpp LIBS tw_overlay)
# On a real GL device through SDL's offscreen driver.
tw_test(tw_overlay_test SOURCES overlay_test.cpp LIBS tw_overlay spdlog::spdlog
  ENV SDL_VIDEODRIVER=offscreen)
