# The Wirehair fountain code behind a small interface of ours (fountain.h):
# tw_wirehair when the build has the library (cmake/TwWirehair.cmake), else
# the same interface answering that fountain repair is unavailable.
tw_library(tw_fec SOURCES fountain.cpp)
if(TW_HAVE_WIREHAIR)
  target_link_libraries(tw_fec PRIVATE tw_wirehair)
  target_compile_definitions(tw_fec PRIVATE TW_HAVE_WIREHAIR=1)
  tw_test(tw_fec_wirehair_api_test SOURCES wirehair_api_test.cpp fountain_test.cpp LIBS tw_fec tw_wirehair)
  tw_test(tw_fec_wirehair_golden_test SOURCES wirehair_golden_test.cpp LIBS tw_wirehair PkgConfig::SODIUM)
endif()

# The same interface compiled without the library, as a build that has none
# compiles it: one small test program, so CI proves that path without a second
# build. The fuzzer build compiles it too (fuzz_all), so clang's warnings on that
# path are seen as well as GCC's.
if(TW_BUILD_TESTS OR TW_FUZZ)
  add_library(tw_fec_absent STATIC fountain.cpp)
  target_compile_options(tw_fec_absent PRIVATE ${TW_WARNINGS})
  target_include_directories(tw_fec_absent PUBLIC ${PROJECT_SOURCE_DIR}/stream ${PROJECT_SOURCE_DIR})
  tw_test(tw_fec_absent_test SOURCES fountain_absent_test.cpp LIBS tw_fec_absent)
endif()
