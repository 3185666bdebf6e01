# Video reassembly: whole frames out of the video datagrams, repaired with XOR
# parity and the fountain code, delivered in order behind the keyframe chain.
tw_library(tw_depacketizer
  SOURCES depacketizer.cpp
  PUBLIC_LIBS tw_decryption tw_platform_clock
  PRIVATE_LIBS tw_fec spdlog::spdlog)

tw_test(tw_depacketizer_test
  SOURCES depacketizer_test.cpp
  LIBS tw_depacketizer tw_sim_agent_fec tw_fec PkgConfig::SODIUM)

tw_test(tw_depacketizer_stream_test
  SOURCES depacketizer_stream_test.cpp
  LIBS tw_depacketizer tw_sim_agent_fec tw_fec PkgConfig::SODIUM
  LABELS tsan
  TIMEOUT 300)

# Our own fountain code's stronger guarantees, seen through the reassembly.
if(TW_FEC STREQUAL "own")
  tw_test(tw_depacketizer_own_code_test
    SOURCES depacketizer_own_code_test.cpp
    LIBS tw_depacketizer tw_sim_agent_fec tw_fec PkgConfig::SODIUM)
endif()
