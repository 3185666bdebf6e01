# Resident memory of the engine in a 1080p60 session with sound against the
# agent simulator program, on a quiet and a busy machine (run under xvfb-run;
# targets: peak at most 160 MB and within 10 % of the steady resident set).
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND OR NOT TARGET tw_e2e_child)
  return()
endif()
add_executable(bench_session_memory session_memory_bench.cpp)
target_compile_options(bench_session_memory PRIVATE ${TW_WARNINGS})
target_include_directories(bench_session_memory PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
target_compile_definitions(bench_session_memory PRIVATE TW_ENGINE_PATH="$<TARGET_FILE:tarnwhistle-stream>"
  TW_SIM_AGENT_PROGRAM="$<TARGET_FILE:tw-sim-agent>")
target_link_libraries(bench_session_memory PRIVATE tw_e2e_child benchmark::benchmark)
add_dependencies(bench_session_memory tarnwhistle-stream tw-sim-agent)
