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
