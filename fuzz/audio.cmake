# Fuzzer of the audio path's handling of opened audio packets.
tw_fuzzer(audio_packets SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_audio_packets.cpp
  LIBS tw_audio tw_platform_audio_manual spdlog::spdlog)
