# Warnings on our own code only; errors only where asked (the developer and CI
# presets), never in a packager's plain build, where a newer compiler's new
# warnings must not break the build.
option(TW_WERROR "Treat warnings in our own code as errors" OFF)
set(TW_WARNINGS -Wall -Wextra)
if(TW_WERROR)
  list(APPEND TW_WARNINGS -Werror)
endif()
# GCC's AddressSanitizer and UBSan instrumentation brings false
# -Wmaybe-uninitialized reports (GCC 12 at -O2 reports std::regex's own
# members); a sanitizer build leaves that one warning to the plain builds.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*(address|undefined)")
  list(APPEND TW_WARNINGS -Wno-maybe-uninitialized)
endif()
# Under AddressSanitizer every program keeps the libraries it loads until it
# ends (tests/sanitizers/keep_libraries_loaded.c), so LeakSanitizer still sees
# what an unloaded library held.
if(CMAKE_C_FLAGS MATCHES "-fsanitize=[^ ]*address" AND NOT TW_FUZZ)
  add_library(tw_keep_libraries_loaded OBJECT ${PROJECT_SOURCE_DIR}/tests/sanitizers/keep_libraries_loaded.c)
  # Not instrumented: it is also linked into the shell's page bridge, which
  # WebKit loads into a process without the sanitizers' runtime.
  target_compile_options(tw_keep_libraries_loaded PRIVATE ${TW_WARNINGS} -fno-sanitize=all)
  link_libraries(tw_keep_libraries_loaded)
endif()

# tw_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# A library of one folder; headers are included as "<folder>/<file>.h" from stream/ or desktop/src/.
function(tw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TW_WARNINGS})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/stream ${PROJECT_SOURCE_DIR})
  if(A_PUBLIC_LIBS)
    target_link_libraries(${name} PUBLIC ${A_PUBLIC_LIBS})
  endif()
  if(A_PRIVATE_LIBS)
    target_link_libraries(${name} PRIVATE ${A_PRIVATE_LIBS})
  endif()
endfunction()

# Test programs labelled "tsan" are also collected in the target tw_tsan_tests,
# so the ThreadSanitizer build compiles only what it runs.
if(NOT TARGET tw_tsan_tests)
  add_custom_target(tw_tsan_tests)
endif()

# tw_test(NAME SOURCES ... LIBS ... [LABELS ...] [ENV ...] [TIMEOUT s])
# A GoogleTest program registered with CTest, one CTest entry per test case.
function(tw_test name)
  if(NOT TW_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${TW_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(A_LABELS AND "tsan" IN_LIST A_LABELS)
    add_dependencies(tw_tsan_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${A_TIMEOUT})
  # Labels and environment are lists; the discovery script would split them into
  # separate property names, so they are set by a script of our own that runs
  # after the discovered tests are known.
  if(A_LABELS OR A_ENV)
    set(props_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake)
    file(WRITE ${props_file}
      "foreach(t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${A_LABELS}\" ENVIRONMENT \"${A_ENV}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${props_file})
  endif()
endfunction()

# tw_unity_alone(SOURCES...): sources a unity build (the "ci", "ci-tsan" and
# "fuzz" presets) compiles on their own, in the calling folder's targets:
# Xlib's macros (None, Success, Bool, Status) would reach the sources compiled
# after them in the same unit, and generated data gains nothing from company.
function(tw_unity_alone)
  set_source_files_properties(${ARGN} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# A folder shared by several components keeps one CMake fragment per component
# (<component>.cmake beside its sources); the folder's CMakeLists.txt includes them all.
macro(tw_include_parts)
  file(GLOB _tw_parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  list(SORT _tw_parts)
  foreach(_tw_part IN LISTS _tw_parts)
    include(${_tw_part})
  endforeach()
endmacro()

# In CI (CI=true) the tests' peers and tools must be there: a window test
# program is only registered when xvfb-run is found, and the tests that need a
# tool or peer fail in CI when it is missing (tests/support/need.h). So a
# missing one stops the configuration with its name instead of leaving a suite
# that passes without it.
if(TW_BUILD_TESTS AND "$ENV{CI}" STREQUAL "true")
  foreach(tool xvfb-run Xvfb xdotool xwininfo openbox turnserver unshare systemctl)
    find_program(TW_CI_HAS_${tool} ${tool})
    if(NOT TW_CI_HAS_${tool})
      message(FATAL_ERROR "CI=true: ${tool} is missing; the tests need it (scripts/install-deps.sh installs it)")
    endif()
  endforeach()
endif()
