# The session's media sockets (UdpReceiver): receive loop and sorting, STUN
# mapping and NAT profile, direct probing and hole punching, coordinated fallback.
tw_library(tw_udp_receiver
  SOURCES udp_receiver.cpp udp_receiver_stun.cpp udp_receiver_probe.cpp udp_receiver_fallback.cpp
  PUBLIC_LIBS tw_asio tw_nat tw_nat_traversal tw_probe_rtt tw_platform_clock spdlog::spdlog
  PRIVATE_LIBS tw_platform_net)

tw_test(tw_udp_receiver_test SOURCES udp_receiver_test.cpp
  LIBS tw_udp_receiver tw_decryption tw_sim_agent_media PkgConfig::SODIUM LABELS tsan)
tw_test(tw_udp_receiver_nat_test SOURCES udp_receiver_nat_test.cpp LIBS tw_udp_receiver tw_sim_stun)
tw_test(tw_udp_receiver_probe_test SOURCES udp_receiver_probe_test.cpp
  LIBS tw_udp_receiver tw_sim_agent_media LABELS tsan)
# The fallback's cases run in network namespaces of their own (unshare -rn).
tw_test(tw_udp_receiver_fallback_test SOURCES udp_receiver_fallback_test.cpp
  LIBS tw_udp_receiver tw_sim_agent_media tw_sim_stun LABELS tsan TIMEOUT 180)
