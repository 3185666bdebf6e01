# The socket helpers, the STUN codec with its digests, the TURN client with
# its data path, and the reader of the service's ICE answer. The digests
# come from OpenSSL's libcrypto.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
tw_library(tw_turn_client
  SOURCES socket_helpers.cpp digests.cpp stun_codec.cpp turn_client.cpp turn_data_path.cpp ice_config.cpp
  PUBLIC_LIBS tw_platform_net tw_turn_log nlohmann_json::nlohmann_json
  PRIVATE_LIBS OpenSSL::Crypto)

tw_test(tw_stun_codec_test
  SOURCES digests_test.cpp stun_codec_test.cpp ice_config_test.cpp socket_helpers_test.cpp
  LIBS tw_turn_client)

tw_test(tw_turn_client_test
  SOURCES turn_client_test.cpp turn_data_path_test.cpp
  LIBS tw_turn_client tw_sim_turn
  LABELS tsan TIMEOUT 120)

# Interoperability with coturn (skipped with a message where it is not installed).
tw_test(tw_turn_coturn_test
  SOURCES turn_coturn_test.cpp
  LIBS tw_turn_client OpenSSL::Crypto
  TIMEOUT 120)

# The per-session TURN worker and what it asks of the service.
tw_library(tw_turn_relay
  SOURCES turn_relay.cpp turn_http.cpp
  PUBLIC_LIBS tw_turn_client tw_saas_api tw_candidate_feed tw_session_workers tw_probe_rtt tw_platform_clock
              spdlog::spdlog fmt::fmt
  PRIVATE_LIBS tw_log_text)

tw_test(tw_turn_relay_test
  SOURCES turn_relay_test.cpp
  LIBS tw_turn_relay tw_sim_turn tw_sim_service
  ENV "no_proxy=*" "NO_PROXY=*" "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/sim/service/tsan.supp"
  LABELS tsan TIMEOUT 120)

# The same code under a libcrypto that refuses every digest: the configuration
# is set for this program alone, before libcrypto starts.
tw_test(tw_digests_refused_test
  SOURCES digests_refused_test.cpp
  LIBS tw_turn_relay tw_sim_turn tw_sim_service OpenSSL::Crypto
  ENV "OPENSSL_CONF=${CMAKE_CURRENT_SOURCE_DIR}/testdata/digests-refused.cnf" "no_proxy=*" "NO_PROXY=*")
