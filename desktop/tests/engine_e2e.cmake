# The shell running the engine for a page: the scripted fake engine, and the real
# engine against the service and agent simulators.
if(TARGET tw_shell_demo AND TARGET tw_shell_with_fake_engine)
  tw_shell_e2e_test(shell_engine_e2e_test ${CMAKE_CURRENT_LIST_DIR}/engine_e2e_test.cpp)
  target_link_libraries(shell_engine_e2e_test PRIVATE tw_sim_agent_control tw_sim_agent_video_program
    tw_sim_service tw_sim_service_control_bridge tw_test_support)
  target_compile_definitions(shell_engine_e2e_test PRIVATE
    TW_SHELL_WITH_FAKE_ENGINE="${CMAKE_BINARY_DIR}/desktop/with-fake-engine/tarnwhistle-desktop"
    TW_SHELL_WITH_ENGINE="${CMAKE_BINARY_DIR}/desktop/demo/tarnwhistle-desktop")
  add_dependencies(shell_engine_e2e_test tw_shell_demo tw_shell_with_fake_engine)
endif()
