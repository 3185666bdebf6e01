# Fuzzer of the shell's URL reader (links, page and navigation URLs).
tw_fuzzer(shell_url SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_shell_url.cpp LIBS tw_shell_url)
