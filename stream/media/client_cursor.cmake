# Cursor datagrams (the host's pointer state and shapes) and the client-drawn cursor.
tw_library(tw_cursor_feed SOURCES cursor_feed.cpp cursor_datagram_path.cpp
  PUBLIC_LIBS tw_decryption
  PRIVATE_LIBS spdlog::spdlog)
tw_test(tw_cursor_feed_test SOURCES cursor_feed_test.cpp
  LIBS tw_cursor_feed tw_sim_agent_input spdlog::spdlog)
tw_library(tw_client_cursor SOURCES client_cursor.cpp cursor_image.cpp
  PUBLIC_LIBS tw_cursor_feed tw_raw_input tw_input_sender SDL2::SDL2
  PRIVATE_LIBS tw_platform_clock spdlog::spdlog)
tw_test(tw_cursor_image_test SOURCES cursor_image_test.cpp LIBS tw_client_cursor)

# The client cursor needs a real X server for cursors, focus and relative mode:
# every test case runs under its own xvfb-run.
find_program(TW_XVFB_RUN xvfb-run)
pkg_check_modules(TW_CURSOR_X11 IMPORTED_TARGET xfixes x11)
if(TW_BUILD_TESTS AND TW_XVFB_RUN)
  add_executable(tw_client_cursor_test client_cursor_test.cpp)
  tw_unity_alone(client_cursor_test.cpp)
  target_compile_options(tw_client_cursor_test PRIVATE ${TW_WARNINGS})
  target_link_libraries(tw_client_cursor_test PRIVATE tw_client_cursor tw_sim_agent_input tw_platform_clock
    spdlog::spdlog GTest::gtest GTest::gmock GTest::gtest_main)
  if(TW_CURSOR_X11_FOUND)
    target_link_libraries(tw_client_cursor_test PRIVATE PkgConfig::TW_CURSOR_X11)
    target_compile_definitions(tw_client_cursor_test PRIVATE TW_HAVE_XFIXES)
  endif()
  set_target_properties(tw_client_cursor_test PROPERTIES
    CROSSCOMPILING_EMULATOR "${TW_XVFB_RUN};-a;-s;-screen 0 1280x800x24 -noreset")
  gtest_discover_tests(tw_client_cursor_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "SDL_VIDEODRIVER=x11;SDL_AUDIODRIVER=dummy")
endif()
