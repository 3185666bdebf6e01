# The overlay controller: first-frame status, statistics display, session menu
# and quality picker, on the overlay's user interface.
tw_library(tw_overlay
  SOURCES overlay.cpp overlay_model.cpp
  PUBLIC_LIBS tw_overlay_ui tw_ui_gl tw_hotkeys tw_cli tw_platform_clock SDL2::SDL2
  PRIVATE_LIBS spdlog::spdlog)
