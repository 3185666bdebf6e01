# The engine's logger, the in-memory log ring and the redaction of secrets.
tw_library(tw_log SOURCES log_ring.cpp ring_sink.cpp redact_secrets.cpp engine_log.cpp
  PUBLIC_LIBS spdlog::spdlog fmt::fmt tw_log_text)
tw_test(tw_log_test SOURCES log_ring_test.cpp redact_secrets_test.cpp engine_log_test.cpp
  LIBS tw_log Threads::Threads LABELS tsan)
