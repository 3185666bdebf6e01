# tw_embed(OUT_CPP NAMESPACE ns SYMBOLS name1 file1 name2 file2 ...)
# Generates a source file holding each file's bytes as `const unsigned char name[]`
# and `const std::size_t name_size` in namespace ns (a zero byte follows the data).
set(TW_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TwEmbedScript.cmake)
function(tw_embed out_cpp)
  cmake_parse_arguments(A "" "NAMESPACE" "SYMBOLS" ${ARGN})
  set(deps)
  set(pairs)
  list(LENGTH A_SYMBOLS n)
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET A_SYMBOLS ${i} sym)
    list(GET A_SYMBOLS ${j} file)
    list(APPEND deps ${file})
    list(APPEND pairs "${sym}=${file}")
  endforeach()
  string(REPLACE ";" "|" pairs_arg "${pairs}")
  add_custom_command(OUTPUT ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out_cpp} -DNS=${A_NAMESPACE} "-DPAIRS=${pairs_arg}" -P ${TW_EMBED_SCRIPT}
    DEPENDS ${deps} ${TW_EMBED_SCRIPT}
    VERBATIM)
endfunction()
