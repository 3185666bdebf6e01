# NAT traversal helpers of the media sockets: public-address test, STUN Binding
# request and response, agent port prediction; and the probe round-trip tracker
# (also used by the TURN worker).
tw_library(tw_probe_rtt SOURCES probe_rtt_tracker.cpp)
tw_library(tw_nat_traversal SOURCES public_ipv4.cpp stun_binding.cpp port_prediction.cpp PUBLIC_LIBS tw_nat)
tw_test(tw_nat_traversal_test SOURCES nat_traversal_test.cpp LIBS tw_nat_traversal tw_probe_rtt)
