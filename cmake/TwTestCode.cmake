# Compile flags for the tests' own code only: test programs, their fixtures,
# fakes and helpers. The CI presets set TW_TEST_CODE_FLAGS to -Og, which
# compiles a test source in about a third less time than -O2 (or -O1 under
# ThreadSanitizer); the code under test (the engine's and the shell's libraries
# and programs), the simulators and the benchmarks keep the build's
# optimisation, so the tests still run the product as it ships and the plain
# Release build finds those objects in the compiler cache. The flags come
# after the build type's, so a later -O wins.
#
# A target is test code when every one of its sources is: a *_test.cpp file or a
# file under tests/, desktop/tests/ or stream/testing/. A target that mixes test
# and product sources (an engine built with a test tap) stays product code.
set(TW_TEST_CODE_FLAGS "" CACHE STRING
  "Extra compile flags for targets built only from test sources (for example -Og)")

function(_tw_is_test_source dir src out)
  if(src MATCHES "^\\$<")
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE abs)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${abs}" NORMALIZE inside)
  if(NOT inside)
    set(${out} FALSE PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${abs}")
  if(rel MATCHES "_test\\.cpp$" OR rel MATCHES "^(tests|desktop/tests|stream/testing)/")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

function(_tw_targets_below dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tw_targets_below("${sub}" sub_targets)
    list(APPEND targets ${sub_targets})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Called once, after every folder has added its targets.
function(tw_apply_test_code_flags)
  if(TW_TEST_CODE_FLAGS STREQUAL "")
    return()
  endif()
  separate_arguments(flags UNIX_COMMAND "${TW_TEST_CODE_FLAGS}")
  _tw_targets_below("${PROJECT_SOURCE_DIR}" targets)
  set(count 0)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|OBJECT_LIBRARY)$")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    if(NOT sources)
      continue()
    endif()
    get_target_property(dir ${target} SOURCE_DIR)
    set(all_test TRUE)
    foreach(src IN LISTS sources)
      _tw_is_test_source("${dir}" "${src}" is_test)
      if(NOT is_test)
        set(all_test FALSE)
        break()
      endif()
    endforeach()
    if(all_test)
      target_compile_options(${target} PRIVATE ${flags})
      math(EXPR count "${count} + 1")
    endif()
  endforeach()
  message(STATUS "Test code flags ${TW_TEST_CODE_FLAGS} on ${count} targets")
endfunction()
