# The agent simulator's media endpoint: probe echo, punching, the coordinated
# fallback's side, and sealed media datagrams through a seeded lossy link.
tw_library(tw_sim_agent_media SOURCES media_peer.cpp PUBLIC_LIBS Threads::Threads PRIVATE_LIBS PkgConfig::SODIUM)
tw_test(tw_sim_agent_media_test SOURCES media_peer_test.cpp LIBS tw_sim_agent_media PkgConfig::SODIUM)
