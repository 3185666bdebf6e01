# Session links and the navigation policy: pure decisions over parsed URLs.
tw_library(tw_shell_links SOURCES session_link.cpp navigation_policy.cpp
  PUBLIC_LIBS tw_shell_url PRIVATE_LIBS tw_shell_log nlohmann_json::nlohmann_json)
# Which navigation of the window each web view question and load event belongs to.
tw_library(tw_shell_navigation SOURCES navigation_tracker.cpp)
target_include_directories(tw_shell_navigation PUBLIC ${PROJECT_SOURCE_DIR}/desktop/src)
tw_test(shell_links_test SOURCES session_link_test.cpp navigation_policy_test.cpp navigation_tracker_test.cpp
  LIBS tw_shell_links tw_shell_navigation)

# The splash page as each build embeds it.
foreach(variant IN ITEMS "" "_hooks")
  tw_test(shell_splash_page${variant}_test SOURCES splash_page_test.cpp LIBS tw_shell_core${variant})
endforeach()
