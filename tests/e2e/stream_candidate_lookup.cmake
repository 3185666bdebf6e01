# End-to-end: the session mode asks the service simulator for the agent's candidate.
tw_test(tw_stream_candidate_lookup_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/stream_candidate_lookup_test.cpp
  LIBS tw_e2e_child tw_sim_service
  LABELS e2e TIMEOUT 120)
if(TARGET tw_stream_candidate_lookup_e2e)
  target_compile_definitions(tw_stream_candidate_lookup_e2e PRIVATE TW_ENGINE_PATH="$<TARGET_FILE:tarnwhistle-stream>")
  target_include_directories(tw_stream_candidate_lookup_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(tw_stream_candidate_lookup_e2e tarnwhistle-stream)
endif()
