# The session's TURN fallback and candidate feed: the wait for the agent's
# direct candidate, the TURN worker with its media sink and input queue, the
# late-candidate reader and the run loop's late candidates.
tw_library(tw_session_turn
  SOURCES launcher_turn.cpp
  PUBLIC_LIBS tw_session tw_session_video tw_session_audio tw_session_input tw_turn_relay tw_candidate_feed
  PRIVATE_LIBS tw_saas_api tw_session_workers tw_platform_clock tw_log_text spdlog::spdlog)

tw_test(tw_session_turn_test SOURCES launcher_turn_test.cpp
  LIBS tw_test_support tw_session_turn tw_sim_agent_control tw_sim_agent_media tw_sim_agent_fec tw_sim_agent_video
    tw_sim_turn tw_turn_client
  LABELS tsan TIMEOUT 180
  ENV SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
    "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/stream/platform/gpu/tsan.supp")
