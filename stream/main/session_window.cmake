# The session window: hotkeys, window, event loop, account poller and the common session sequence.
tw_library(tw_account_status SOURCES account_status.cpp PUBLIC_LIBS tw_saas_api Threads::Threads)
tw_test(tw_account_status_test SOURCES account_status_test.cpp LIBS tw_account_status tw_sim_service
  ENV "no_proxy=*;NO_PROXY=*" LABELS tsan)
# The session window, its event loop and the functions the entry hands to the overlay and the Launcher.
tw_library(tw_session_window SOURCES session_window.cpp session_window_native.cpp session_event_loop.cpp
  PUBLIC_LIBS tw_hotkeys tw_account_status tw_session tw_session_video tw_session_audio tw_session_input
              tw_client_cursor tw_raw_input tw_platform_win_proc
              tw_settings tw_status tw_platform_clock SDL2::SDL2
  PRIVATE_LIBS spdlog::spdlog)
tw_unity_alone(session_window_native.cpp)

# Each test case on its own X server: relative mouse mode, cursors and full screen need a real one.
find_program(TW_XVFB_RUN xvfb-run)
if(TW_BUILD_TESTS AND TW_XVFB_RUN)
  add_executable(tw_session_event_loop_test session_event_loop_test.cpp)
  target_compile_options(tw_session_event_loop_test PRIVATE ${TW_WARNINGS})
  target_link_libraries(tw_session_event_loop_test PRIVATE tw_session_window spdlog::spdlog
    GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(tw_session_event_loop_test PROPERTIES
    CROSSCOMPILING_EMULATOR "${TW_XVFB_RUN};-a;-s;-screen 0 1280x800x24 -noreset")
  gtest_discover_tests(tw_session_event_loop_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "SDL_VIDEODRIVER=x11;SDL_AUDIODRIVER=dummy")
endif()
