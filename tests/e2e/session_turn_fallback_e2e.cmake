# End-to-end: TURN set-up failures and a detached TURN worker in sessions whose
# direct path works; every test case runs under its own xvfb-run.
find_program(TW_XVFB_RUN xvfb-run)
pkg_check_modules(TW_E2E_X11 IMPORTED_TARGET x11)
if(TW_BUILD_TESTS AND TW_XVFB_RUN AND TW_E2E_X11_FOUND)
  add_executable(tw_session_turn_fallback_e2e ${CMAKE_CURRENT_LIST_DIR}/session_turn_fallback_e2e_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/x_screen_pixel.cpp)
  target_compile_options(tw_session_turn_fallback_e2e PRIVATE ${TW_WARNINGS})
  target_compile_definitions(tw_session_turn_fallback_e2e PRIVATE TW_ENGINE_PATH="$<TARGET_FILE:tarnwhistle-stream>")
  target_include_directories(tw_session_turn_fallback_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  target_link_libraries(tw_session_turn_fallback_e2e PRIVATE tw_e2e_child tw_sim_agent_control tw_sim_agent_video_program tw_sim_agent_input tw_sim_agent_input
    tw_sim_service tw_sim_service_control_bridge tw_sim_turn nlohmann_json::nlohmann_json PkgConfig::TW_E2E_X11
    GTest::gtest GTest::gtest_main)
  add_dependencies(tw_session_turn_fallback_e2e tarnwhistle-stream)
  set_target_properties(tw_session_turn_fallback_e2e PROPERTIES
    CROSSCOMPILING_EMULATOR "${TW_XVFB_RUN};-a;-s;-screen 0 1280x800x24 -noreset")
  gtest_discover_tests(tw_session_turn_fallback_e2e DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 200 LABELS e2e ENVIRONMENT "no_proxy=*;NO_PROXY=*")
endif()
