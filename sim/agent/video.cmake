# The agent simulator's picture: real H.264 / HEVC frames of a chosen picture.
tw_library(tw_sim_agent_video
  SOURCES video_source.cpp
  PRIVATE_LIBS PkgConfig::AV)

tw_test(tw_sim_agent_video_test
  SOURCES video_source_test.cpp
  LIBS tw_sim_agent_video PkgConfig::AV)
