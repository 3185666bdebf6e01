# STUN responder for tests, with scriptable NAT mapping behaviour and faults.
tw_library(tw_sim_stun SOURCES stun_sim.cpp PUBLIC_LIBS Threads::Threads)
tw_test(tw_sim_stun_test SOURCES stun_sim_test.cpp LIBS tw_sim_stun)

# TURN server for tests, with scriptable faults per method and a datagram record.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
tw_library(tw_sim_turn SOURCES turn_sim.cpp PUBLIC_LIBS Threads::Threads PRIVATE_LIBS OpenSSL::Crypto)
