# The simulator program's own TURN allocation (--turn options).
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
tw_library(tw_sim_agent_turn_program
  SOURCES agent_turn.cpp
  PUBLIC_LIBS tw_sim_agent_options Threads::Threads
  PRIVATE_LIBS OpenSSL::Crypto)
target_link_libraries(tw-sim-agent PRIVATE tw_sim_agent_turn_program)
