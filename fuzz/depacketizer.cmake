# Arbitrary video and audio datagrams into the reassembly and the audio parity
# buffer: sealed with the session key so they reach the parsers behind the
# authentication, plus raw ones, clock steps, polls and ticks.
tw_fuzzer(depacketizer
  SOURCES depacketizer_fuzz.cpp
  LIBS tw_depacketizer tw_audio_fec_buffer tw_sim_agent_fec PkgConfig::SODIUM spdlog::spdlog)
