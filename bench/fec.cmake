# Fountain-code benchmark: the compiled-in Wirehair library's decode at the
# message sizes a session sees.
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND OR NOT TW_HAVE_WIREHAIR)
  return()
endif()
add_executable(bench_fec fec_bench.cpp)
target_compile_options(bench_fec PRIVATE ${TW_WARNINGS})
target_link_libraries(bench_fec PRIVATE tw_wirehair benchmark::benchmark)
