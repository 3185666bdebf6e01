# Fuzzer of the reader of the relay list a page hands to probe_relays.
tw_fuzzer(relay_list SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_relay_list.cpp LIBS tw_shell_relays)
