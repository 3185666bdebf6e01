# End-to-end: the overlay in whole sessions of the real engine on an X display
# (Xvfb) against the agent and service simulators; xdotool presses the keys and
# the screen is read back. Every test case runs under its own xvfb-run.
find_program(TW_XVFB_RUN xvfb-run)
find_program(TW_XDOTOOL xdotool)
pkg_check_modules(TW_E2E_X11 IMPORTED_TARGET x11)
if(TW_BUILD_TESTS AND TW_XVFB_RUN AND TW_XDOTOOL AND TW_E2E_X11_FOUND AND TARGET tarnwhistle-stream)
  add_executable(tw_session_overlay_e2e ${CMAKE_CURRENT_LIST_DIR}/session_overlay_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x_screen_pixel.cpp)
  target_compile_options(tw_session_overlay_e2e PRIVATE ${TW_WARNINGS})
  target_compile_definitions(tw_session_overlay_e2e PRIVATE TW_ENGINE_PATH="$<TARGET_FILE:tarnwhistle-stream>"
    TW_XDOTOOL="${TW_XDOTOOL}")
  target_include_directories(tw_session_overlay_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tw_session_overlay_e2e PRIVATE tw_e2e_child tw_sim_agent_control tw_sim_agent_video_program
    tw_sim_agent_input tw_sim_service tw_sim_service_control_bridge nlohmann_json::nlohmann_json PkgConfig::TW_E2E_X11
    GTest::gtest GTest::gtest_main)
  add_dependencies(tw_session_overlay_e2e tarnwhistle-stream)
  set_target_properties(tw_session_overlay_e2e PROPERTIES
    CROSSCOMPILING_EMULATOR "${TW_XVFB_RUN};-a;-s;-screen 0 1280x800x24 -noreset")
  gtest_discover_tests(tw_session_overlay_e2e DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 150 LABELS e2e ENVIRONMENT "no_proxy=*;NO_PROXY=*")
endif()
