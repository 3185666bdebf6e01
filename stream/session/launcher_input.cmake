# The session's input pipeline (raw input capture, input sender, panel gate,
# link statistics, mute) and the session as the client cursor's host.
tw_library(tw_session_input
  SOURCES launcher_input.cpp launcher_cursor_host.cpp input_video_parts.cpp
  PUBLIC_LIBS tw_session tw_session_video tw_raw_input tw_input_sender tw_input_gate tw_input_link_stats tw_client_cursor SDL2::SDL2
  PRIVATE_LIBS tw_platform_clock spdlog::spdlog)
tw_unity_alone(launcher_input.cpp)

tw_test(tw_session_input_endpoint_test SOURCES launcher_input_endpoint_test.cpp LIBS tw_session_input)

# A connected session on a real X display (Xvfb): SDL gives the window's
# system information only on a real video driver, and the client cursor
# needs focus and colour cursors. Every test case runs under its own xvfb-run.
find_program(TW_XVFB_RUN xvfb-run)
if(TW_BUILD_TESTS AND TW_XVFB_RUN)
  add_executable(tw_session_input_test launcher_input_test.cpp)
  target_compile_options(tw_session_input_test PRIVATE ${TW_WARNINGS})
  target_link_libraries(tw_session_input_test PRIVATE tw_session_input tw_sim_agent_control tw_sim_agent_input
    tw_cursor_feed tw_platform_win_proc tw_platform_clock spdlog::spdlog GTest::gtest GTest::gmock GTest::gtest_main)
  add_dependencies(tw_tsan_tests tw_session_input_test)
  set_target_properties(tw_session_input_test PROPERTIES
    CROSSCOMPILING_EMULATOR "${TW_XVFB_RUN};-a;-s;-screen 0 1280x800x24 -noreset")
  gtest_discover_tests(tw_session_input_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS tsan ENVIRONMENT "SDL_VIDEODRIVER=x11;SDL_AUDIODRIVER=dummy")
endif()

# The video pipeline's parts offered to the input pipeline.
tw_test(tw_session_input_video_test SOURCES input_video_parts_test.cpp
  LIBS tw_session_input tw_sim_agent_input spdlog::spdlog
  ENV "SDL_VIDEODRIVER=offscreen;SDL_AUDIODRIVER=dummy")
