# Fuzzer of the control relay's hello-line reader, fed through a real socket.
tw_fuzzer(relay_hello SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_relay_hello.cpp LIBS tw_relay_proxy)
