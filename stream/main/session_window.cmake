# The session window: hotkeys, window, event loop, account poller and the common session sequence.
tw_library(tw_hotkeys SOURCES hotkeys.cpp PUBLIC_LIBS SDL2::SDL2)
tw_test(tw_hotkeys_test SOURCES hotkeys_test.cpp LIBS tw_hotkeys)
