# Fuzzer of the readers of the service's ICE answer (parse_ice_servers, parse_turn_url).
tw_fuzzer(ice_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ice_config.cpp LIBS tw_turn_client)
