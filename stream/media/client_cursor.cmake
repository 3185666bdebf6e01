# Cursor datagrams (the host's pointer state and shapes) and the client-drawn cursor.
tw_library(tw_cursor_feed SOURCES cursor_feed.cpp cursor_datagram_path.cpp
  PUBLIC_LIBS tw_decryption
  PRIVATE_LIBS spdlog::spdlog)
tw_test(tw_cursor_feed_test SOURCES cursor_feed_test.cpp
  LIBS tw_cursor_feed tw_sim_agent_input spdlog::spdlog)
