# The player's input through the session window: window procedure, event
# loop, panel gate and client cursor, to the agent simulator's input receiver.
# Each test case on its own X server.
find_program(TW_XVFB_RUN xvfb-run)
if(TW_BUILD_TESTS AND TW_XVFB_RUN)
  add_executable(tw_session_window_input_test session_window_input_test.cpp)
  target_compile_options(tw_session_window_input_test PRIVATE ${TW_WARNINGS})
  target_link_libraries(tw_session_window_input_test PRIVATE tw_session_window tw_session_input
    tw_sim_agent_control tw_sim_agent_input tw_cursor_feed spdlog::spdlog GTest::gtest GTest::gmock GTest::gtest_main)
  add_dependencies(tw_tsan_tests tw_session_window_input_test)
  set_target_properties(tw_session_window_input_test PROPERTIES
    CROSSCOMPILING_EMULATOR "${TW_XVFB_RUN};-a;-s;-screen 0 1280x800x24 -noreset")
  gtest_discover_tests(tw_session_window_input_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS tsan ENVIRONMENT "SDL_VIDEODRIVER=x11;SDL_AUDIODRIVER=dummy")
endif()
