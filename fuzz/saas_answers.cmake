# Fuzzer of the readers of the service's answers.
tw_fuzzer(saas_answers SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_saas_answers.cpp LIBS tw_saas_api)
