# End-to-end: "--probe-relays" against the service simulator's relay list and STUN responders.
tw_test(tw_relay_probe_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/relay_probe_e2e_test.cpp
  LIBS tw_e2e_child tw_sim_service tw_sim_stun nlohmann_json::nlohmann_json
  LABELS e2e TIMEOUT 120)
if(TARGET tw_relay_probe_e2e)
  target_compile_definitions(tw_relay_probe_e2e PRIVATE TW_ENGINE_PATH="$<TARGET_FILE:tarnwhistle-stream>")
  target_include_directories(tw_relay_probe_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  add_dependencies(tw_relay_probe_e2e tarnwhistle-stream)
endif()
