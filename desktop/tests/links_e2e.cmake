# End to end: splash flows, navigation policy, second launches, session links
# and the link scheme, with the shell's test build under Xvfb and openbox.
tw_shell_e2e_test(shell_links_e2e_test shell_links_e2e_test.cpp site_host.cpp x_region.cpp)
tw_unity_alone(x_region.cpp)
target_link_libraries(shell_links_e2e_test PRIVATE X11::X11)
target_compile_definitions(shell_links_e2e_test PRIVATE
  TW_SHELL_TEST_PROGRAM="$<TARGET_FILE:tarnwhistle-desktop-testhooks>")
