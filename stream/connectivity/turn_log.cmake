# The TURN module's process-wide log sink.
tw_library(tw_turn_log SOURCES turn_log.cpp)
tw_test(tw_turn_log_test SOURCES turn_log_test.cpp LIBS tw_turn_log)
