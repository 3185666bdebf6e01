# Fuzzer of the reader of the stream target a page hands to start_stream, and of the engine's status lines.
tw_fuzzer(stream_target SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_stream_target.cpp LIBS tw_shell_engine)
