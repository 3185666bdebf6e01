# End-to-end: the real engine's direct control link against the agent
# simulator, with the control connection through the local relay and the
# service simulator; under its own xvfb-run.
find_program(TW_XVFB_RUN xvfb-run)
if(TW_BUILD_TESTS AND TW_XVFB_RUN)
  add_executable(tw_session_control_link_e2e ${CMAKE_CURRENT_LIST_DIR}/session_control_link_e2e_test.cpp)
  target_compile_options(tw_session_control_link_e2e PRIVATE ${TW_WARNINGS})
  target_compile_definitions(tw_session_control_link_e2e PRIVATE TW_ENGINE_PATH="$<TARGET_FILE:tarnwhistle-stream>")
  target_include_directories(tw_session_control_link_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tw_session_control_link_e2e PRIVATE tw_e2e_child tw_sim_agent_control tw_sim_agent_video_program
    tw_sim_agent_link tw_sim_service tw_sim_service_control_bridge nlohmann_json::nlohmann_json
    GTest::gtest GTest::gtest_main)
  add_dependencies(tw_session_control_link_e2e tarnwhistle-stream)
  set_target_properties(tw_session_control_link_e2e PROPERTIES
    CROSSCOMPILING_EMULATOR "${TW_XVFB_RUN};-a;-s;-screen 0 1280x800x24 -noreset")
  gtest_discover_tests(tw_session_control_link_e2e DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 150 LABELS e2e ENVIRONMENT "no_proxy=*;NO_PROXY=*")
endif()
