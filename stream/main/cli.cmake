# Command line, session links, environment words, ConnectionParams, engine language.
tw_library(tw_cli SOURCES cli.cpp
  PUBLIC_LIBS tw_engine_language tw_nat
  PRIVATE_LIBS tw_log_text spdlog::spdlog fmt::fmt)
tw_test(tw_cli_test SOURCES cli_test.cpp LIBS tw_cli spdlog::spdlog)
