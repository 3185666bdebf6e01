# Datagrams through a TURN channel (our client against our TURN server) to a
# loopback peer, next to the same datagrams over a plain UDP socket: rate and
# round trip, printed side by side.
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND)
  return()
endif()
add_executable(bench_turn turn_bench.cpp)
target_compile_options(bench_turn PRIVATE ${TW_WARNINGS})
target_link_libraries(bench_turn PRIVATE tw_turn_client tw_sim_turn benchmark::benchmark)
