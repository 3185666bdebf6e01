# Cursor datagrams: the opening path and the payload parser with reassembly.
tw_fuzzer(cursor SOURCES cursor_fuzz.cpp LIBS tw_cursor_feed spdlog::spdlog)
