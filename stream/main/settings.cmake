# The settings file (picture scale).
tw_library(tw_settings SOURCES settings.cpp PUBLIC_LIBS nlohmann_json::nlohmann_json)
tw_test(tw_settings_test SOURCES settings_test.cpp LIBS tw_settings)
