# The page measures relays and installs an update through the real shell.
if(TARGET tw_shell_updater AND TARGET tw_shell_stun_responder_fake AND TARGET tw_update_marker_installer)
  tw_shell_e2e_test(shell_services_e2e_test ${CMAKE_CURRENT_LIST_DIR}/services_e2e_test.cpp)
  target_link_libraries(shell_services_e2e_test PRIVATE tw_shell_updater tw_shell_stun_responder_fake)
  target_compile_definitions(shell_services_e2e_test PRIVATE
    TW_UPDATE_MARKER_INSTALLER="$<TARGET_FILE:tw_update_marker_installer>")
  add_dependencies(shell_services_e2e_test tw_update_marker_installer)
endif()
