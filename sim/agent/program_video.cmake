# The simulator program's picture (--video-* options).
tw_library(tw_sim_agent_video_program
  SOURCES agent_video.cpp
  PUBLIC_LIBS tw_sim_agent_video tw_sim_agent_media tw_sim_agent_fec tw_sim_agent_options)
target_link_libraries(tw-sim-agent PRIVATE tw_sim_agent_video_program)
