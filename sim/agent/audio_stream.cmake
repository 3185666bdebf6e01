# The agent simulator's sound on the wire: a paced stream of sealed Opus
# packets of a known tone, with or without parity blocks.
tw_library(tw_sim_agent_audio_stream
  SOURCES audio_stream.cpp
  PUBLIC_LIBS tw_sim_agent_audio tw_sim_agent_fec tw_sim_agent_media Threads::Threads)
