# End-to-end: the real engine's direct control link against the agent
# simulator, with the control connection through the local relay and the
# service simulator; under its own xvfb-run.
find_program(TW_XVFB_RUN xvfb-run)
if(TW_BUILD_TESTS AND TW_XVFB_RUN)
  tw_e2e_x_test(tw_session_control_link_e2e TIMEOUT 150
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_control_link_e2e_test.cpp
    DEFINES TW_SIM_AGENT_PROGRAM="$<TARGET_FILE:tw-sim-agent>"
    LIBS tw_test_support tw_sim_agent_control tw_sim_agent_video_program tw_sim_agent_link tw_sim_service
      tw_sim_service_control_bridge nlohmann_json::nlohmann_json
    DEPENDS tw-sim-agent)
endif()
