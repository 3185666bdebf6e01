# tw-sim-agent: the agent simulator program that end-to-end tests start. Each
# part of the simulator registers its options in the program's option table.
tw_library(tw_sim_agent_options SOURCES agent_options.cpp)
add_executable(tw-sim-agent agent_main.cpp)
target_compile_options(tw-sim-agent PRIVATE ${TW_WARNINGS})
target_link_libraries(tw-sim-agent PRIVATE tw_sim_agent_control tw_sim_agent_options)
