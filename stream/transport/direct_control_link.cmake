# The direct control link: "TWC1" datagrams (link keys, sealing, opening) and
# the link's states, acknowledgements, retransmission, fall back and thread.
tw_library(tw_direct_control_link
  SOURCES direct_control_datagram.cpp direct_control_link.cpp
  PUBLIC_LIBS tw_platform_clock nlohmann_json::nlohmann_json Threads::Threads
  PRIVATE_LIBS PkgConfig::SODIUM fmt::fmt)

tw_test(tw_direct_control_link_test SOURCES direct_control_link_test.cpp
  LIBS tw_direct_control_link tw_sim_agent_link tw_platform_clock nlohmann_json::nlohmann_json LABELS tsan)
