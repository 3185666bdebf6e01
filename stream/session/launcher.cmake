# The session object: control handshake, control connection, statistics reporter.
tw_library(tw_session
  SOURCES
    launcher.cpp
    launcher_handshake.cpp
    launcher_control.cpp
    control_handshake.cpp
    control_messages.cpp
    direct_control_grant.cpp
    handshake_settings.cpp
    stats_arithmetic.cpp
    stats_reporter.cpp
  PUBLIC_LIBS tw_asio tw_status tw_nat tw_platform_clock nlohmann_json::nlohmann_json spdlog::spdlog fmt::fmt
  PRIVATE_LIBS tw_log_text PkgConfig::SODIUM)
# GCC reports that ThreadSanitizer does not model the atomic_thread_fence asio
# uses; that note is not an error in our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "sanitize=thread")
  target_compile_options(tw_session PUBLIC -Wno-tsan)
endif()
if(TW_TEST_HOOKS)
  target_compile_definitions(tw_session PRIVATE TW_TEST_HOOKS)
endif()

tw_test(tw_session_messages_test SOURCES control_messages_test.cpp stats_arithmetic_test.cpp
  LIBS tw_session)
tw_test(tw_session_handshake_test SOURCES control_handshake_test.cpp
  LIBS tw_session)
tw_test(tw_session_stats_reporter_test SOURCES stats_reporter_test.cpp
  LIBS tw_session LABELS tsan)
tw_test(tw_session_launcher_handshake_test SOURCES launcher_handshake_test.cpp
  LIBS tw_session tw_sim_agent_control LABELS tsan TIMEOUT 180)
tw_test(tw_session_launcher_session_test SOURCES launcher_session_test.cpp
  LIBS tw_session tw_sim_agent_control LABELS tsan TIMEOUT 180)
