# The session's audio pipeline (Launcher::start_audio_pipeline and the audio
# receive path), and what every media pipeline start shares: the port set,
# the built-in STUN servers and the "client_punch" message.
tw_library(tw_media_start
  SOURCES port_set.cpp client_punch.cpp
  PUBLIC_LIBS tw_nat nlohmann_json::nlohmann_json)

tw_library(tw_session_audio
  SOURCES launcher_audio.cpp
  PUBLIC_LIBS tw_session tw_media_start tw_audio tw_audio_fec_buffer tw_udp_receiver tw_decryption
  PRIVATE_LIBS tw_platform_clock spdlog::spdlog)

tw_test(tw_media_start_test SOURCES port_set_test.cpp client_punch_test.cpp
  LIBS tw_media_start)

# A connected Launcher with its audio pipeline against the agent, STUN and
# media simulators; the player plays into a device the test drives.
tw_test(tw_session_audio_test SOURCES launcher_audio_test.cpp
  LIBS tw_test_support tw_session_audio tw_platform_audio_manual tw_sim_agent_control tw_sim_agent_media tw_sim_agent_audio
       tw_sim_agent_fec tw_sim_stun tw_platform_clock
  LABELS tsan TIMEOUT 180)

# End to end: the agent's tone over UDP, played through SDL's disk driver.
tw_test(tw_session_audio_playback_test SOURCES launcher_audio_playback_test.cpp
  LIBS tw_test_support tw_session_audio tw_sim_agent_control tw_sim_agent_audio_stream tw_sim_stun tw_platform_clock
  LABELS tsan TIMEOUT 180)
if(TARGET tw_session_audio_playback_test)
  target_compile_definitions(tw_session_audio_playback_test PRIVATE TW_SIM_AGENT_PROGRAM="$<TARGET_FILE:tw-sim-agent>")
  add_dependencies(tw_session_audio_playback_test tw-sim-agent)
endif()

# The audio and video pipelines in one session.
tw_test(tw_session_audio_video_test SOURCES launcher_audio_video_test.cpp
  LIBS tw_test_support tw_session_audio tw_session_video tw_sim_agent_control tw_sim_agent_audio_stream tw_sim_agent_video
  LABELS tsan TIMEOUT 180
  ENV SDL_VIDEODRIVER=offscreen
    "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/stream/platform/gpu/tsan.supp")
