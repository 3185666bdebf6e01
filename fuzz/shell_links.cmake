# Fuzzer of what reaches the shell from outside about links: a second launch's
# hand-over frame, an opened-URL payload, and URLs judged by the navigation policy.
tw_fuzzer(shell_links SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_shell_links.cpp LIBS tw_shell_links_platform)
target_include_directories(fuzz_shell_links PRIVATE ${PROJECT_SOURCE_DIR}/desktop/src)
