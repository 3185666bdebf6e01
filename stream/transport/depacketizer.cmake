# Video reassembly: whole frames out of the video datagrams, repaired with XOR
# parity and the fountain code, delivered in order behind the keyframe chain.
tw_library(tw_depacketizer
  SOURCES depacketizer.cpp
  PUBLIC_LIBS tw_decryption tw_platform_clock tw_fec
  PRIVATE_LIBS spdlog::spdlog)

tw_test(tw_depacketizer_test
  SOURCES depacketizer_test.cpp
  LIBS tw_depacketizer tw_sim_agent_fec tw_fec PkgConfig::SODIUM)

tw_test(tw_depacketizer_stream_test
  SOURCES depacketizer_stream_test.cpp
  LIBS tw_depacketizer tw_sim_agent_fec tw_fec PkgConfig::SODIUM
  LABELS tsan
  TIMEOUT 300)

