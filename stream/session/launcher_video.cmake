# The session's video path: pipeline start, decode and render threads, run
# loop with keyframe recovery and watchdog, statistics display and lines.
tw_library(tw_session_video_parts
  SOURCES decode_queue.cpp session_stats_lines.cpp
  PUBLIC_LIBS fmt::fmt)

tw_test(tw_session_video_units_test SOURCES decode_queue_test.cpp session_stats_lines_test.cpp
  LIBS tw_session_video_parts LABELS tsan)
