# Our small UI engine for the overlay (scope in README.md beside this file).
find_package(pugixml REQUIRED)
tw_library(tw_ui
  SOURCES log.cpp style.cpp data_model.cpp font.cpp context.cpp layout.cpp paint.cpp
  PUBLIC_LIBS Freetype::Freetype pugixml::pugixml)
# Its drawing on the GPU device.
tw_library(tw_ui_gl
  SOURCES gl_render_interface.cpp
  PUBLIC_LIBS tw_ui tw_platform_gpu
  PRIVATE_LIBS OpenGL::OpenGL)
tw_test(tw_ui_test SOURCES ui_test.cpp LIBS tw_ui)
if(TARGET tw_ui_test)
  target_compile_definitions(tw_ui_test PRIVATE TW_UI_TEST_FONT="${PROJECT_SOURCE_DIR}/stream/overlay/fonts/golos-500.ttf")
endif()
