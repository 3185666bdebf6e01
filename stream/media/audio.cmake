# Opus decoding, the player with its adaptive playout target, and the
# self-contained pieces of the session's audio path (gap bridging, arrival
# statistics, Opus frame sizes).
tw_library(tw_audio
  SOURCES opus_audio_decoder.cpp wasapi_player.cpp audio_gap_bridge.cpp audio_arrival_stats.cpp
  PUBLIC_LIBS tw_platform_audio tw_platform_clock
  PRIVATE_LIBS PkgConfig::OPUS spdlog::spdlog)

tw_test(tw_audio_decode_test
  SOURCES opus_audio_decoder_test.cpp audio_gap_bridge_test.cpp audio_arrival_stats_test.cpp
  LIBS tw_audio tw_sim_agent_audio spdlog::spdlog)

tw_test(tw_audio_player_test
  SOURCES wasapi_player_test.cpp
  LIBS tw_audio tw_platform_audio_manual tw_platform_clock spdlog::spdlog
  LABELS tsan)

tw_test(tw_audio_playback_test
  SOURCES wasapi_player_disk_test.cpp
  LIBS tw_audio tw_sim_agent_audio tw_platform_clock spdlog::spdlog
  LABELS tsan
  TIMEOUT 60)
