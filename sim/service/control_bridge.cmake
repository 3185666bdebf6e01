# The service simulator's control relay endpoints, bridged per session to the
# agent simulator's control port.
tw_library(tw_sim_service_control_bridge SOURCES control_bridge.cpp
  PUBLIC_LIBS tw_sim_service
  PRIVATE_LIBS nlohmann_json::nlohmann_json Threads::Threads)

tw_test(tw_sim_control_bridge_test
  SOURCES control_bridge_test.cpp
  LIBS tw_sim_service_control_bridge tw_sim_agent_control tw_httplib nlohmann_json::nlohmann_json
  ENV "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/sim/service/tsan.supp"
  LABELS tsan)
if(TARGET tw_sim_control_bridge_test)
  target_compile_definitions(tw_sim_control_bridge_test PRIVATE TW_SIM_SERVICE_PROGRAM="$<TARGET_FILE:tw-sim-service>")
  add_dependencies(tw_sim_control_bridge_test tw-sim-service)
endif()
