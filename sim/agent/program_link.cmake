# The simulator program's direct control link (--control-link).
tw_library(tw_sim_agent_link_program
  SOURCES agent_link.cpp
  PUBLIC_LIBS tw_sim_agent_link tw_sim_agent_video_program tw_sim_agent_control tw_sim_agent_options)
target_link_libraries(tw-sim-agent PRIVATE tw_sim_agent_link_program)

tw_test(tw_sim_agent_program_options_test SOURCES agent_program_options_test.cpp LIBS tw_sim_agent_link_program tw_sim_agent_audio_program)
if(TARGET tw_sim_agent_program_options_test)
  target_compile_definitions(tw_sim_agent_program_options_test PRIVATE TW_SIM_AGENT_PROGRAM="$<TARGET_FILE:tw-sim-agent>")
  add_dependencies(tw_sim_agent_program_options_test tw-sim-agent)
endif()
