# Exec to the first picture on the screen: the real tarnwhistle-stream in
# direct mode against the agent simulator sending a solid picture, at 720p30
# and 1080p60, the screen's centre read from the X server every few ms (run
# under xvfb-run; targets 0.5 s and 0.7 s at the median, no queue overflow and
# no keyframe request beyond the first one), in a private network namespace
# where the built-in STUN servers answer on loopback, and where they do not.
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND OR NOT TARGET tw_e2e_child)
  return()
endif()
pkg_check_modules(TW_BENCH_X11 IMPORTED_TARGET x11)
if(NOT TW_BENCH_X11_FOUND)
  return()
endif()
add_executable(bench_session_start session_start_bench.cpp screen_watch.cpp stun_network.cpp)
tw_unity_alone(screen_watch.cpp)
target_compile_options(bench_session_start PRIVATE ${TW_WARNINGS})
target_include_directories(bench_session_start PRIVATE ${PROJECT_SOURCE_DIR}/tests/e2e)
target_compile_definitions(bench_session_start PRIVATE TW_ENGINE_PATH="$<TARGET_FILE:tarnwhistle-stream>"
  TW_SIM_AGENT_PROGRAM="$<TARGET_FILE:tw-sim-agent>")
target_link_libraries(bench_session_start PRIVATE tw_e2e_child tw_sim_stun benchmark::benchmark PkgConfig::TW_BENCH_X11)
add_dependencies(bench_session_start tarnwhistle-stream tw-sim-agent)
