# The service API client (SaasApi), its records and answer readers, and the kept connection.
tw_library(tw_saas_api
  SOURCES saas_api.cpp saas_answers.cpp saas_api_endpoints.cpp kept_connection.cpp
  PUBLIC_LIBS tw_http tw_nat tw_log_upload_request nlohmann_json::nlohmann_json)

# Loopback requests must never go to a proxy named in the environment.
tw_test(tw_saas_api_test
  SOURCES saas_answers_test.cpp saas_api_test.cpp kept_connection_test.cpp saas_tls_test.cpp
  LIBS tw_saas_api tw_sim_service tw_sim_test_pki
  ENV "no_proxy=*" "NO_PROXY=*")

# Calls from many threads at once, also run under ThreadSanitizer.
tw_test(tw_saas_api_threads_test
  SOURCES saas_api_threads_test.cpp
  LIBS tw_saas_api tw_sim_service
  ENV "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/sim/service/tsan.supp"
  LABELS tsan)
