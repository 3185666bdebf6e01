# The session's TURN fallback and candidate feed: the wait for the agent's
# direct candidate, the TURN worker with its media sink and input queue, the
# late-candidate reader and the run loop's late candidates.
tw_library(tw_session_turn
  SOURCES launcher_turn.cpp
  PUBLIC_LIBS tw_session tw_session_video tw_session_audio tw_session_input tw_turn_relay tw_candidate_feed
  PRIVATE_LIBS tw_saas_api tw_session_workers tw_platform_clock tw_log_text spdlog::spdlog)
