# Fuzzer of the STUN parser and the readers that work on what it returns.
tw_fuzzer(stun_parse SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_stun_parse.cpp LIBS tw_turn_client)
