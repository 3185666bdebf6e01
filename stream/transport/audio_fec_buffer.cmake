# Audio parity groups: blocks of four audio packets with two fountain repair
# packets, released in order with concealment placeholders.
tw_library(tw_audio_fec_buffer
  SOURCES audio_fec_buffer.cpp
  PUBLIC_LIBS tw_fec)

tw_test(tw_audio_fec_buffer_test
  SOURCES audio_fec_buffer_test.cpp
  LIBS tw_audio_fec_buffer tw_sim_agent_fec tw_fec)
