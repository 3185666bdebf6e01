# The local control relay (RelayProxy) with its channel interface, hello line
# and log sink; the channel over the service's API (SaasRelayChannel) with the
# control write and read calls; the session's lookup of relays by port.
tw_library(tw_relay_proxy
  SOURCES relay_proxy.cpp relay_client_session.cpp relay_hello.cpp relay_log.cpp relay_lookup.cpp
  PUBLIC_LIBS tw_platform_net Threads::Threads
  PRIVATE_LIBS tw_platform_clock tw_log_text)

tw_library(tw_saas_relay_channel
  SOURCES saas_relay_channel.cpp saas_control.cpp log_to_engine_log.cpp
  PUBLIC_LIBS tw_relay_proxy tw_saas_api
  PRIVATE_LIBS tw_log_text spdlog::spdlog fmt::fmt nlohmann_json::nlohmann_json)

tw_test(tw_relay_proxy_test
  SOURCES relay_hello_test.cpp relay_proxy_test.cpp relay_client_session_test.cpp
  LIBS tw_relay_proxy tw_platform_clock
  LABELS tsan TIMEOUT 120)

tw_test(tw_saas_control_test
  SOURCES saas_control_test.cpp
  LIBS tw_saas_relay_channel tw_sim_service_control_bridge spdlog::spdlog
  ENV "no_proxy=*" "NO_PROXY=*" "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/sim/service/tsan.supp"
  LABELS tsan)

tw_test(tw_relay_service_test
  SOURCES relay_service_test.cpp
  LIBS tw_saas_relay_channel tw_sim_service_control_bridge tw_sim_agent_control
  ENV "no_proxy=*" "NO_PROXY=*" "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/sim/service/tsan.supp"
  LABELS tsan TIMEOUT 120)
