# The session's video path: pipeline start, decode and render threads, run
# loop with keyframe recovery and watchdog, statistics display and lines.
tw_library(tw_session_video_parts
  SOURCES decode_queue.cpp path_waits.cpp session_stats_lines.cpp
  PUBLIC_LIBS fmt::fmt)

tw_test(tw_session_video_units_test SOURCES decode_queue_test.cpp path_waits_test.cpp session_stats_lines_test.cpp
  LIBS tw_session_video_parts LABELS tsan)

# Where reassembled frames leave for the decoder; alone in its library so that
# the end-to-end tests' engine can link a tap of its own in its place.
tw_library(tw_video_frame_tap SOURCES video_frame_tap.cpp)

tw_library(tw_session_video
  SOURCES launcher_video.cpp launcher_run_loop.cpp
  PUBLIC_LIBS tw_session tw_session_input tw_session_video_parts tw_video_frame_tap tw_media_start tw_depacketizer tw_udp_receiver tw_decryption
    tw_cursor_feed tw_renderer tw_video_decoder SDL2::SDL2 spdlog::spdlog
  PRIVATE_LIBS tw_platform_clock tw_platform_sdl)

tw_test(tw_session_video_test SOURCES launcher_video_test.cpp
  LIBS tw_test_support tw_session_video tw_sim_agent_control tw_sim_agent_media tw_sim_agent_fec tw_sim_agent_video tw_sim_agent_video_program
  LABELS tsan TIMEOUT 180
  ENV SDL_VIDEODRIVER=offscreen SDL_AUDIODRIVER=dummy
    "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/stream/platform/gpu/tsan.supp")

tw_test(tw_session_run_loop_test SOURCES launcher_run_loop_test.cpp LIBS tw_session_video)
tw_test(tw_session_video_threads_test SOURCES launcher_video_threads_test.cpp LIBS tw_session_video LABELS tsan)
