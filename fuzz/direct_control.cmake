# The direct control link: its datagram reader (raw and sealed datagrams), the
# link's handling of what opens, outgoing texts and timer turns.
tw_fuzzer(direct_control SOURCES direct_control_fuzz.cpp LIBS tw_direct_control_link PkgConfig::SODIUM)
