# The simulator program's direct control link (--control-link).
tw_library(tw_sim_agent_link_program
  SOURCES agent_link.cpp
  PUBLIC_LIBS tw_sim_agent_link tw_sim_agent_video_program tw_sim_agent_control tw_sim_agent_options)
target_link_libraries(tw-sim-agent PRIVATE tw_sim_agent_link_program)
