# End-to-end: the real engine in a whole session against the agent simulator
# program on an X server (Xvfb); xdotool types into the session window and
# the test's input receiver opens what reaches the agent's input port.
find_program(TW_XVFB_RUN xvfb-run)
find_program(TW_XDOTOOL xdotool)
if(TW_BUILD_TESTS AND TW_XVFB_RUN AND TW_XDOTOOL AND TARGET tarnwhistle-stream)
  add_executable(tw_session_input_e2e ${CMAKE_CURRENT_LIST_DIR}/session_input_e2e_test.cpp)
  target_compile_options(tw_session_input_e2e PRIVATE ${TW_WARNINGS})
  target_include_directories(tw_session_input_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tw_session_input_e2e PRIVATE tw_e2e_child tw_sim_agent_input GTest::gtest GTest::gtest_main)
  target_compile_definitions(tw_session_input_e2e PRIVATE TW_ENGINE_PATH="$<TARGET_FILE:tarnwhistle-stream>"
    TW_SIM_AGENT_PROGRAM="$<TARGET_FILE:tw-sim-agent>" TW_XDOTOOL="${TW_XDOTOOL}")
  add_dependencies(tw_session_input_e2e tarnwhistle-stream tw-sim-agent)
  set_target_properties(tw_session_input_e2e PROPERTIES
    CROSSCOMPILING_EMULATOR "${TW_XVFB_RUN};-a;-s;-screen 0 1280x800x24 -noreset")
  gtest_discover_tests(tw_session_input_e2e DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 LABELS e2e)
endif()
