# The session window: hotkeys, window, event loop, account poller and the common session sequence.
tw_library(tw_hotkeys SOURCES hotkeys.cpp PUBLIC_LIBS SDL2::SDL2)
tw_test(tw_hotkeys_test SOURCES hotkeys_test.cpp LIBS tw_hotkeys)
tw_library(tw_account_status SOURCES account_status.cpp PUBLIC_LIBS tw_saas_api Threads::Threads)
tw_test(tw_account_status_test SOURCES account_status_test.cpp LIBS tw_account_status tw_sim_service
  ENV "no_proxy=*;NO_PROXY=*" LABELS tsan)
