# The readers of the agent's control lines (handshake reply, session_ready, pong).
tw_fuzzer(control_lines SOURCES control_lines_fuzz.cpp LIBS tw_session)
