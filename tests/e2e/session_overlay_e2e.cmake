# End-to-end: the overlay in whole sessions of the real engine on an X display
# (Xvfb) against the agent and service simulators; xdotool presses the keys and
# the screen is read back. Every test case runs under its own xvfb-run.
find_program(TW_XVFB_RUN xvfb-run)
find_program(TW_XDOTOOL xdotool)
pkg_check_modules(TW_E2E_X11 IMPORTED_TARGET x11)
if(TW_BUILD_TESTS AND TW_XVFB_RUN AND TW_XDOTOOL AND TW_E2E_X11_FOUND AND TARGET tarnwhistle-stream)
  tw_e2e_x_test(tw_session_overlay_e2e TIMEOUT 150
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_overlay_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x_screen_pixel.cpp
    DEFINES TW_XDOTOOL="${TW_XDOTOOL}"
    LIBS tw_test_support tw_sim_agent_control tw_sim_agent_video_program tw_sim_agent_input tw_sim_service
      tw_sim_service_control_bridge nlohmann_json::nlohmann_json PkgConfig::TW_E2E_X11)
endif()
