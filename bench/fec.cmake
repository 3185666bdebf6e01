# Fountain-code benchmarks: repair times against their targets and the region
# arithmetic against ISA-L's raw multiply-add rate on the same machine.
if(NOT TW_BUILD_BENCH OR NOT benchmark_FOUND OR NOT TW_FEC STREQUAL "own")
  return()
endif()
add_executable(bench_fec fec_bench.cpp)
target_compile_options(bench_fec PRIVATE ${TW_WARNINGS})
target_link_libraries(bench_fec PRIVATE tw_fec benchmark::benchmark)
if(TARGET PkgConfig::ISAL)
  target_link_libraries(bench_fec PRIVATE PkgConfig::ISAL)
  target_compile_definitions(bench_fec PRIVATE TW_BENCH_HAVE_ISAL=1)
endif()
