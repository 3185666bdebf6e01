# End-to-end: whole sessions of the real engine on an X display against the
# agent and service simulators. Every test case runs under its own xvfb-run.
find_program(TW_XVFB_RUN xvfb-run)
if(TW_BUILD_TESTS AND TW_XVFB_RUN)
  tw_e2e_x_test(tw_session_e2e
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_e2e_test.cpp
    LIBS tw_sim_agent_control tw_sim_service tw_sim_service_control_bridge nlohmann_json::nlohmann_json)
endif()
