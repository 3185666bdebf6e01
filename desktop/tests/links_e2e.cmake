# End to end: splash flows, navigation policy, second launches, session links
# and the link scheme, with the shell's test build under Xvfb and openbox.
pkg_check_modules(TW_LINKS_E2E_X11 IMPORTED_TARGET x11)
if(TW_BUILD_TESTS AND TW_LINKS_E2E_X11_FOUND)
  add_executable(shell_links_e2e_test
    ${CMAKE_CURRENT_LIST_DIR}/shell_links_e2e_test.cpp ${CMAKE_CURRENT_LIST_DIR}/site_host.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x_region.cpp ${CMAKE_CURRENT_LIST_DIR}/shell_fixture.cpp
    ${CMAKE_CURRENT_LIST_DIR}/shell_fixture_main.cpp ${CMAKE_CURRENT_LIST_DIR}/x_pixel.cpp)
  target_compile_options(shell_links_e2e_test PRIVATE ${TW_WARNINGS})
  target_compile_definitions(shell_links_e2e_test PRIVATE
    TW_SHELL_TEST_PROGRAM="$<TARGET_FILE:tarnwhistle-desktop-testhooks>")
  target_link_libraries(shell_links_e2e_test PRIVATE tw_httplib nlohmann_json::nlohmann_json
    PkgConfig::TW_LINKS_E2E_X11 GTest::gtest)
  add_dependencies(shell_links_e2e_test tarnwhistle-desktop-testhooks)
  gtest_discover_tests(shell_links_e2e_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 240 LABELS e2e ENVIRONMENT "no_proxy=*;NO_PROXY=*")
endif()
