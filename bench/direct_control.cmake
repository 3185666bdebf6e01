# Round trip of a control line over the direct control link and over the
# control connection against the agent simulator, median and 95th percentile
# side by side (on loopback: the link's own cost over a direct TCP line).
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND)
  return()
endif()
add_executable(bench_direct_control direct_control_bench.cpp)
target_compile_options(bench_direct_control PRIVATE ${TW_WARNINGS})
target_link_libraries(bench_direct_control PRIVATE tw_direct_control_link tw_udp_receiver tw_sim_agent_link
  tw_sim_agent_media tw_sim_agent_control spdlog::spdlog benchmark::benchmark)
