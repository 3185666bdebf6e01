# Session links and the navigation policy: pure decisions over parsed URLs.
tw_library(tw_shell_links SOURCES session_link.cpp navigation_policy.cpp
  PUBLIC_LIBS tw_shell_url PRIVATE_LIBS nlohmann_json::nlohmann_json)
tw_test(shell_links_test SOURCES session_link_test.cpp navigation_policy_test.cpp LIBS tw_shell_links)

# The splash page as each build embeds it.
foreach(variant IN ITEMS "" "_hooks")
  tw_test(shell_splash_page${variant}_test SOURCES splash_page_test.cpp LIBS tw_shell_core${variant})
endforeach()
