# The engine's process entry, its modes and the program tarnwhistle-stream.

tw_library(tw_entry
  SOURCES entry.cpp signals.cpp probe_mode.cpp stream_mode.cpp direct_mode.cpp session_handover.cpp
          session_sequence.cpp process_memory.cpp
  PUBLIC_LIBS tw_cli tw_status tw_settings tw_log tw_session_workers tw_platform_win
              tw_platform_clock tw_video_decoder tw_candidate_lookup SDL2::SDL2 spdlog::spdlog
              tw_session_window tw_session_relay tw_diagnostics tw_turn_log tw_saas_relay_channel
              tw_session_direct_control tw_relay_prober tw_overlay tw_session_turn)

add_executable(tarnwhistle-stream main.cpp)
target_compile_options(tarnwhistle-stream PRIVATE ${TW_WARNINGS})
target_link_libraries(tarnwhistle-stream PRIVATE tw_entry SDL2::SDL2)

tw_test(tw_entry_test SOURCES signals_test.cpp
  LIBS tw_entry tw_session_workers Threads::Threads LABELS tsan)

# The heap settings are glibc's: not under a sanitizer's allocator (no tsan label).
tw_test(tw_modes_test SOURCES modes_test.cpp process_memory_test.cpp LIBS tw_entry)

tw_test(tw_startup_test SOURCES startup_test.cpp LIBS tw_entry)
