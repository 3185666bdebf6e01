# The count of the session's worker threads the exit path waits for.
tw_library(tw_session_workers SOURCES session_workers.cpp PUBLIC_LIBS Threads::Threads)
tw_test(tw_session_workers_test SOURCES session_workers_test.cpp
  LIBS tw_session_workers Threads::Threads LABELS tsan)
