# Diagnostics: the session log upload (content rules, upload thread) and the engine's exit path.
tw_library(tw_diagnostics SOURCES diagnostics.cpp upload_content.cpp
  PUBLIC_LIBS tw_log tw_log_upload_request
  PRIVATE_LIBS tw_saas_api tw_session_workers tw_log_text spdlog::spdlog)
tw_test(tw_upload_content_test SOURCES upload_content_test.cpp LIBS tw_diagnostics)
tw_test(tw_diagnostics_test SOURCES diagnostics_test.cpp
  LIBS tw_diagnostics tw_session_workers tw_sim_service nlohmann_json::nlohmann_json Threads::Threads
  ENV "no_proxy=*;NO_PROXY=*" LABELS tsan TIMEOUT 60)
