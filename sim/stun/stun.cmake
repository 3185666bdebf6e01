# STUN responder for tests, with scriptable NAT mapping behaviour and faults.
tw_library(tw_sim_stun SOURCES stun_sim.cpp PUBLIC_LIBS Threads::Threads)
