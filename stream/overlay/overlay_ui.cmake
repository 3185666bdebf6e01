# The overlay's user interface: our UI engine with the embedded document,
# stylesheet and font subsets (licences beside the fonts), and the text tables.
set(_ov ${CMAKE_CURRENT_SOURCE_DIR})
tw_embed(${CMAKE_CURRENT_BINARY_DIR}/overlay_embedded.cpp NAMESPACE tw::overlay::embedded SYMBOLS
  kDocument ${_ov}/assets/overlay.rml
  kStylesheet ${_ov}/assets/overlay.rcss
  kGolos500 ${_ov}/fonts/golos-500.ttf
  kGolos800 ${_ov}/fonts/golos-800.ttf
  kDela400 ${_ov}/fonts/dela-400.ttf)
tw_library(tw_overlay_ui
  SOURCES overlay_ui.cpp overlay_texts.cpp ${CMAKE_CURRENT_BINARY_DIR}/overlay_embedded.cpp
  PUBLIC_LIBS tw_ui)
tw_test(tw_overlay_ui_test SOURCES overlay_ui_test.cpp LIBS tw_overlay_ui)

# Screenshots need GL on a real X server: every test case runs under its own xvfb-run.
find_program(TW_XVFB_RUN xvfb-run)
find_package(PNG)
if(TW_BUILD_TESTS AND TW_XVFB_RUN AND PNG_FOUND)
  add_executable(tw_overlay_screenshot_test overlay_screenshot_test.cpp)
  target_compile_options(tw_overlay_screenshot_test PRIVATE ${TW_WARNINGS})
  target_compile_definitions(tw_overlay_screenshot_test PRIVATE TW_OVERLAY_TESTDATA="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
  target_link_libraries(tw_overlay_screenshot_test PRIVATE tw_overlay_ui tw_ui_gl PNG::PNG
    GTest::gtest GTest::gtest_main)
  set_target_properties(tw_overlay_screenshot_test PROPERTIES
    CROSSCOMPILING_EMULATOR "${TW_XVFB_RUN};-a;-s;-screen 0 1280x800x24 -noreset")
  gtest_discover_tests(tw_overlay_screenshot_test DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 120 ENVIRONMENT "SDL_VIDEODRIVER=x11")
endif()
