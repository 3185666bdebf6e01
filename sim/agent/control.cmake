# The agent simulator's control port: "auth", "session_ready", pings and the
# rest of the control lines, scriptable per connection; a port that looks
# filtered; and the control options of the simulator program.
tw_library(tw_sim_agent_control
  SOURCES agent_control.cpp filtered_port.cpp agent_control_options.cpp
  PUBLIC_LIBS tw_asio nlohmann_json::nlohmann_json tw_sim_agent_options
  PRIVATE_LIBS PkgConfig::SODIUM)
# GCC reports that ThreadSanitizer does not model the atomic_thread_fence asio
# uses; that note is not an error in our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "sanitize=thread")
  target_compile_options(tw_sim_agent_control PUBLIC -Wno-tsan)
endif()
tw_test(tw_sim_agent_control_test SOURCES agent_control_test.cpp LIBS tw_sim_agent_control)
if(TARGET tw_sim_agent_control_test)
  target_compile_definitions(tw_sim_agent_control_test PRIVATE TW_SIM_AGENT_PROGRAM="$<TARGET_FILE:tw-sim-agent>")
  add_dependencies(tw_sim_agent_control_test tw-sim-agent)
endif()
