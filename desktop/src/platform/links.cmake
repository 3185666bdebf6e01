# Second launches, the link scheme's registration, opening links in the browser
# and blanking link queries out of the process's arguments.
if(NOT TARGET PkgConfig::TW_GIO_UNIX)
  pkg_check_modules(TW_GIO_UNIX REQUIRED IMPORTED_TARGET GLOBAL gio-unix-2.0)
endif()

tw_library(tw_shell_links_platform
  SOURCES single_instance.cpp scheme_registration.cpp browser_open.cpp argument_scrub.cpp deep_link.cpp
  PUBLIC_LIBS tw_shell_links Threads::Threads
  PRIVATE_LIBS tw_shell_child_process PkgConfig::TW_GIO_UNIX nlohmann_json::nlohmann_json)

tw_test(shell_single_instance_test SOURCES single_instance_test.cpp
  LIBS tw_shell_links_platform nlohmann_json::nlohmann_json tw_test_support LABELS tsan)
tw_test(shell_desktop_integration_test SOURCES scheme_registration_test.cpp browser_open_test.cpp argument_scrub_test.cpp
  deep_link_test.cpp LIBS tw_shell_links_platform)
