# The session mode's agent candidate lookup through the service.
tw_library(tw_candidate_lookup SOURCES candidate_lookup.cpp
  PUBLIC_LIBS tw_saas_api tw_nat
  PRIVATE_LIBS tw_log_text spdlog::spdlog fmt::fmt)
tw_test(tw_candidate_lookup_test SOURCES candidate_lookup_test.cpp
  LIBS tw_candidate_lookup tw_sim_service spdlog::spdlog)
