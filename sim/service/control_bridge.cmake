# The service simulator's control relay endpoints, bridged per session to the
# agent simulator's control port.
tw_library(tw_sim_service_control_bridge SOURCES control_bridge.cpp
  PUBLIC_LIBS tw_sim_service
  PRIVATE_LIBS nlohmann_json::nlohmann_json Threads::Threads)
