# The session's hotkeys (the session window handles them, the overlay shows them).
tw_library(tw_hotkeys SOURCES hotkeys.cpp PUBLIC_LIBS SDL2::SDL2)
tw_test(tw_hotkeys_test SOURCES hotkeys_test.cpp LIBS tw_hotkeys)
