# End-to-end: video repair checked frame by frame. The engine it runs is the
# product's program with the frame tap of the tests in place of the product's
# (which does nothing): it writes what it hands to the decoder.
find_program(TW_XVFB_RUN xvfb-run)
if(TW_BUILD_TESTS AND TW_XVFB_RUN AND TARGET tarnwhistle-stream)
  add_executable(tw_engine_frame_tap ${PROJECT_SOURCE_DIR}/stream/main/main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_frame_tap_file.cpp)
  target_compile_options(tw_engine_frame_tap PRIVATE ${TW_WARNINGS})
  target_link_libraries(tw_engine_frame_tap PRIVATE tw_entry SDL2::SDL2)
  set_target_properties(tw_engine_frame_tap PROPERTIES OUTPUT_NAME tarnwhistle-stream
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/frame-tap)
  tw_e2e_x_test(tw_session_video_repair_e2e TIMEOUT 150
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_video_repair_e2e_test.cpp
    LIBS tw_fec
    DEFINES TW_SIM_AGENT_PROGRAM="$<TARGET_FILE:tw-sim-agent>"
      TW_FRAME_TAP_ENGINE_PATH="$<TARGET_FILE:tw_engine_frame_tap>"
    DEPENDS tw-sim-agent tw_engine_frame_tap)
endif()
