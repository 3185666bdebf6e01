# The agent simulator's input side: the input receiver and the cursor sender.
tw_library(tw_sim_agent_input
  SOURCES input_receiver.cpp cursor_sender.cpp
  PUBLIC_LIBS PkgConfig::SODIUM Threads::Threads)
