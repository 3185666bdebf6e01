# Fuzzers of the engine's command line and session links.
tw_fuzzer(parse_connection_uri SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_parse_connection_uri.cpp LIBS tw_cli spdlog::spdlog)
tw_fuzzer(parse_cli SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_parse_cli.cpp LIBS tw_cli spdlog::spdlog)
