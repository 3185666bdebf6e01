tw_library(tw_log_text SOURCES log_text.cpp)
tw_test(tw_log_text_test SOURCES log_text_test.cpp LIBS tw_log_text)
