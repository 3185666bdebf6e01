# The agent simulator's repair coding: video frames in 1162-byte packets with XOR
# parity and fountain symbols, audio in blocks of four with two repair packets.
tw_library(tw_sim_agent_fec
  SOURCES media_fec.cpp
  PUBLIC_LIBS tw_fec
  PRIVATE_LIBS PkgConfig::SODIUM)

# Decodes the simulator's blocks with the library itself.
if(TW_HAVE_WIREHAIR)
  tw_test(tw_sim_agent_fec_test
    SOURCES media_fec_test.cpp
    LIBS tw_sim_agent_fec tw_wirehair PkgConfig::SODIUM)
endif()
