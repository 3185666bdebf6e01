# End-to-end runs of tarnwhistle-stream's modes that end without a session.
tw_library(tw_e2e_child SOURCES ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp)
tw_test(tw_engine_modes_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_modes_test.cpp
  LIBS tw_e2e_child nlohmann_json::nlohmann_json PkgConfig::AV
  LABELS e2e TIMEOUT 120)
if(TARGET tw_engine_modes_e2e)
  target_compile_definitions(tw_engine_modes_e2e PRIVATE TW_ENGINE_PATH="$<TARGET_FILE:tarnwhistle-stream>")
  target_include_directories(tw_engine_modes_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(tw_engine_modes_e2e tarnwhistle-stream)
endif()
