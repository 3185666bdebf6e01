# Raw mouse and keyboard capture on the session window.
tw_library(tw_raw_input SOURCES raw_input_win.cpp
  PUBLIC_LIBS tw_platform_input tw_input_event
  PRIVATE_LIBS tw_platform_clock spdlog::spdlog)
tw_test(tw_raw_input_test SOURCES raw_input_win_test.cpp
  LIBS tw_raw_input tw_platform_clock SDL2::SDL2 spdlog::spdlog
  ENV "SDL_VIDEODRIVER=offscreen;SDL_AUDIODRIVER=dummy")
