# End-to-end: the real engine shows the agent simulator's picture on an X
# display; every test case runs under its own xvfb-run.
find_program(TW_XVFB_RUN xvfb-run)
pkg_check_modules(TW_E2E_X11 IMPORTED_TARGET x11)
if(TW_BUILD_TESTS AND TW_XVFB_RUN AND TW_E2E_X11_FOUND)
  tw_e2e_x_test(tw_session_video_e2e TIMEOUT 150
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_video_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x_screen_pixel.cpp
    LIBS tw_test_support tw_sim_agent_control tw_sim_agent_video_program tw_sim_service tw_sim_service_control_bridge
      nlohmann_json::nlohmann_json PkgConfig::TW_E2E_X11)
endif()
