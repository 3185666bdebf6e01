# The UI engine's markup and stylesheet readers.
tw_fuzzer(ui_markup SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui_markup_fuzz.cpp LIBS tw_ui)
