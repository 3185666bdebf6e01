# End-to-end: a session whose direct path is blocked streams through a TURN
# relay (ours, and coturn); every test case runs under its own xvfb-run.
find_program(TW_XVFB_RUN xvfb-run)
find_program(TW_XDOTOOL xdotool)
pkg_check_modules(TW_E2E_X11 IMPORTED_TARGET x11)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
if(TW_BUILD_TESTS AND TW_XVFB_RUN AND TW_XDOTOOL AND TW_E2E_X11_FOUND)
  tw_e2e_x_test(tw_session_turn_e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_turn_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/x_screen_pixel.cpp
    DEFINES TW_XDOTOOL="${TW_XDOTOOL}" TW_SIM_AGENT_PROGRAM="$<TARGET_FILE:tw-sim-agent>"
    LIBS tw_test_support tw_sim_agent_control tw_sim_agent_video_program tw_sim_agent_audio_program
      tw_sim_agent_input tw_sim_service tw_sim_service_control_bridge tw_sim_turn tw_turn_client OpenSSL::Crypto
      nlohmann_json::nlohmann_json PkgConfig::TW_E2E_X11
    DEPENDS tw-sim-agent
    TIMEOUT 150)
endif()
