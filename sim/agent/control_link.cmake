# The agent simulator's side of the direct control link: mirror keys, opening
# and answering "TWC1" datagrams, in-order delivery across both paths, faults.
tw_library(tw_sim_agent_link SOURCES control_link_peer.cpp
  PUBLIC_LIBS Threads::Threads
  PRIVATE_LIBS PkgConfig::SODIUM nlohmann_json::nlohmann_json)
