# The session's local control relay start (or the direct dial when it cannot start).
tw_library(tw_session_relay SOURCES session_relay.cpp
  PUBLIC_LIBS tw_relay_proxy tw_saas_relay_channel tw_session_workers
  PRIVATE_LIBS spdlog::spdlog fmt::fmt)
tw_test(tw_session_relay_test SOURCES session_relay_test.cpp
  LIBS tw_session_relay tw_session tw_diagnostics tw_status tw_sim_agent_control tw_sim_service_control_bridge spdlog::spdlog
  ENV "no_proxy=*" "NO_PROXY=*" "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/sim/service/tsan.supp"
  LABELS tsan TIMEOUT 180)
