# The fountain code behind the Wirehair calls: ours by default ("own"), or an
# installed Wirehair library ("system": -DTW_FEC=system, found by find_library).
if(TW_FEC STREQUAL "system")
  find_library(TW_WIREHAIR_LIBRARY NAMES wirehair REQUIRED)
  find_path(TW_WIREHAIR_INCLUDE_DIR wirehair/wirehair.h REQUIRED)
  add_library(tw_fec INTERFACE)
  target_include_directories(tw_fec INTERFACE ${PROJECT_SOURCE_DIR}/stream ${PROJECT_SOURCE_DIR}
                                              ${TW_WIREHAIR_INCLUDE_DIR})
  target_compile_definitions(tw_fec INTERFACE TW_FEC_SYSTEM=1)
  target_link_libraries(tw_fec INTERFACE ${TW_WIREHAIR_LIBRARY})
  # Only the call-by-call semantics hold for both codes; the recovery
  # guarantees below are those of our own construction.
  tw_test(tw_fec_wirehair_api_test SOURCES wirehair_api_test.cpp LIBS tw_fec)
elseif(TW_FEC STREQUAL "own")
  tw_library(tw_fec SOURCES gf256.cpp gf_region.cpp fountain_encoder.cpp fountain_decoder.cpp wirehair.cpp)
  if(TARGET PkgConfig::ISAL)
    target_link_libraries(tw_fec PRIVATE PkgConfig::ISAL)
    target_compile_definitions(tw_fec PRIVATE TW_FEC_HAVE_ISAL=1)
  else()
    message(STATUS "fec: ISA-L not found, region arithmetic uses the portable loop only")
  endif()
  tw_test(tw_fec_wirehair_api_test SOURCES wirehair_api_test.cpp LIBS tw_fec)
  tw_test(tw_fec_code_test SOURCES gf_region_test.cpp fountain_code_test.cpp LIBS tw_fec TIMEOUT 300)
else()
  message(FATAL_ERROR "TW_FEC must be 'own' or 'system', not '${TW_FEC}'")
endif()
