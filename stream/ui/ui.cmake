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
