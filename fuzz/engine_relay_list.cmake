# Fuzzer of the engine's relay-list reader ("--probe-relays") and its ranking.
tw_fuzzer(engine_relay_list SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_engine_relay_list.cpp LIBS tw_relay_prober)
