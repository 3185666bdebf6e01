# The service simulator: a library for in-process tests and the program tw-sim-service.
tw_library(tw_sim_service
  SOURCES service_sim.cpp service_script.cpp
  PUBLIC_LIBS tw_httplib
  PRIVATE_LIBS nlohmann_json::nlohmann_json)

# A private CA and server certificate for TLS tests.
find_package(OpenSSL REQUIRED)
tw_library(tw_sim_test_pki SOURCES test_pki.cpp PRIVATE_LIBS OpenSSL::Crypto)

add_executable(tw-sim-service tw_sim_service_main.cpp)
target_compile_options(tw-sim-service PRIVATE ${TW_WARNINGS})
target_link_libraries(tw-sim-service PRIVATE tw_sim_service tw_sim_service_control_bridge tw_sim_test_pki nlohmann_json::nlohmann_json)

tw_test(tw_sim_service_test
  SOURCES service_sim_test.cpp
  LIBS tw_sim_service tw_sim_test_pki tw_http
  ENV "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/sim/service/tsan.supp"
  LABELS tsan)
if(TARGET tw_sim_service_test)
  target_compile_definitions(tw_sim_service_test PRIVATE TW_SIM_SERVICE_PROGRAM="$<TARGET_FILE:tw-sim-service>")
  add_dependencies(tw_sim_service_test tw-sim-service)
endif()
