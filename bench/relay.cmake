# Round trip of one control line through the local control relay, the service
# simulator's control bridge and the agent simulator on loopback
# (target: median under 5 ms, 95th percentile under 10 ms).
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND)
  return()
endif()
add_executable(bench_relay relay_bench.cpp)
target_compile_options(bench_relay PRIVATE ${TW_WARNINGS})
target_link_libraries(bench_relay PRIVATE tw_saas_relay_channel tw_sim_service_control_bridge tw_sim_agent_control
  benchmark::benchmark)
