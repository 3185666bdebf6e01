# The session's direct control link: start and stop, the video socket's
# control handler, the link's relay path and the pongs it delivers.
tw_library(tw_session_direct_control
  SOURCES launcher_direct_control.cpp
  PUBLIC_LIBS tw_session tw_session_video tw_direct_control_link
  PRIVATE_LIBS PkgConfig::SODIUM nlohmann_json::nlohmann_json spdlog::spdlog tw_platform_clock)

tw_test(tw_session_direct_control_test SOURCES launcher_direct_control_test.cpp
  LIBS tw_test_support tw_session_direct_control tw_sim_agent_control tw_sim_agent_media tw_sim_agent_link
    tw_platform_clock
  LABELS tsan TIMEOUT 180
  ENV SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
    "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/stream/platform/gpu/tsan.supp")
