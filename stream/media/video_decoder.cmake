# Video decoder: decoder transforms on the shared GPU device.
tw_library(tw_video_decoder
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dxva2_decoder.cpp ${CMAKE_CURRENT_LIST_DIR}/list_decode_codecs.cpp
  PUBLIC_LIBS tw_platform_mf tw_platform_gpu tw_platform_clock spdlog::spdlog)
tw_test(tw_list_decode_codecs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/list_decode_codecs_test.cpp
  LIBS tw_video_decoder)
tw_test(tw_video_decoder_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/dxva2_decoder_test.cpp
  LIBS tw_video_decoder tw_sim_agent_video OpenGL::OpenGL
  LABELS tsan ENV SDL_VIDEODRIVER=offscreen "TSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/stream/platform/gpu/tsan.supp")
