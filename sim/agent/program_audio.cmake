# The simulator program's sound (--audio-* options).
tw_library(tw_sim_agent_audio_program
  SOURCES agent_audio.cpp
  PUBLIC_LIBS tw_sim_agent_audio_stream tw_sim_agent_options)
target_link_libraries(tw-sim-agent PRIVATE tw_sim_agent_audio_program)
