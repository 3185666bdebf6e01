# The relay prober of "--probe-relays": relay list, STUN Binding probes, ranking.
tw_library(tw_relay_prober
  SOURCES relay_prober.cpp
  PUBLIC_LIBS tw_saas_api tw_turn_client Threads::Threads
  PRIVATE_LIBS nlohmann_json::nlohmann_json)

tw_test(tw_relay_prober_test
  SOURCES relay_prober_test.cpp
  LIBS tw_relay_prober tw_sim_stun
  LABELS tsan)
