# End-to-end: TURN set-up failures and a detached TURN worker in sessions whose
# direct path works; every test case runs under its own xvfb-run.
find_program(TW_XVFB_RUN xvfb-run)
pkg_check_modules(TW_E2E_X11 IMPORTED_TARGET x11)
if(TW_BUILD_TESTS AND TW_XVFB_RUN AND TW_E2E_X11_FOUND)
  tw_e2e_x_test(tw_session_turn_fallback_e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_turn_fallback_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x_screen_pixel.cpp
    LIBS tw_sim_agent_control tw_sim_agent_video_program tw_sim_agent_input tw_sim_service
      tw_sim_service_control_bridge tw_sim_turn nlohmann_json::nlohmann_json PkgConfig::TW_E2E_X11
    TIMEOUT 200)
endif()
