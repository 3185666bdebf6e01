# The agent simulator's sound: real Opus packets of a known tone, and the
# measurements a test uses to check what was played.
tw_library(tw_sim_agent_audio
  SOURCES opus_tone_source.cpp tone_analysis.cpp
  PUBLIC_LIBS PkgConfig::OPUS)

tw_test(tw_sim_agent_audio_test
  SOURCES opus_tone_source_test.cpp
  LIBS tw_sim_agent_audio)
