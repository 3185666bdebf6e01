# Fuzzer of the TURN client's receive path (ChannelData and Data indications
# from the relay's socket), against the test TURN server.
tw_fuzzer(turn_receive SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_turn_receive.cpp LIBS tw_turn_client tw_sim_turn)
