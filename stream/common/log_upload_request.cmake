# The session log upload record, shared by the diagnostics and the service client (header only).
add_library(tw_log_upload_request INTERFACE)
target_include_directories(tw_log_upload_request INTERFACE ${PROJECT_SOURCE_DIR}/stream ${PROJECT_SOURCE_DIR})
