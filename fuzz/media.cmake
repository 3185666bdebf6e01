# Media socket readers: media datagram header and opening; probe replies, STUN
# Binding responses, address texts and port prediction.
tw_fuzzer(media_datagram SOURCES media_datagram_fuzz.cpp LIBS tw_decryption PkgConfig::SODIUM spdlog::spdlog)
tw_fuzzer(probe_datagram SOURCES probe_datagram_fuzz.cpp LIBS tw_nat_traversal tw_probe_rtt)
