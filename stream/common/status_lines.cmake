# Status lines on standard output, exit codes, the last handshake failure.
tw_library(tw_status SOURCES status_lines.cpp
  PRIVATE_LIBS nlohmann_json::nlohmann_json)
tw_test(tw_status_test SOURCES status_lines_test.cpp LIBS tw_status Threads::Threads
  LABELS tsan)
