# The Wirehair fountain-code library (BSD-3-Clause), compiled into the engine
# and the agent simulator as our static library tw_wirehair. One version only:
# the release of 2023-12-02, whose repair blocks every agent sends (later
# versions encode other blocks for some message sizes).
#
# Where its source comes from, in this order:
#   1. TW_WIREHAIR_SOURCE: a folder or a .tgz (`git archive --prefix=wirehair/`)
#      of that commit; defaults to the environment variable of that name;
#   2. a clone of that commit at configure time (needs the network);
#   3. -DTW_FEC=system: an installed library (find_library), a packager's way.
# The source is checked against the table below before it is compiled.
# Without any of these the build goes on without fountain repair (one warning;
# with CI=true it stops).
#
# Sets TW_HAVE_WIREHAIR and, when the source was compiled in,
# TW_WIREHAIR_LICENSE (the library's LICENSE, shipped with the programs); the
# cache's TW_WIREHAIR_MISSING says why the library is missing.

set(TW_WIREHAIR_COMMIT 557c00c707a4b6a51db312c113b8036dadbe132e)
set(TW_WIREHAIR_REPOSITORY https://github.com/catid/wirehair.git)
# file below the library's top folder -> SHA-256
set(TW_WIREHAIR_SHA256
  "wirehair.cpp=68dd32454de018aa8ac2e517a279e7acea229ba771e06f776191974d90a9aae0"
  "gf256.cpp=2c279f2abf2e6554c73533c14c69f710c0eaddcfb569680bc1f54e3304e7e775"
  "WirehairCodec.cpp=dc56fa7214adb2075472c788f03153568a4a216ea36df062926277d8b12d4a96"
  "WirehairTools.cpp=b6071759e58f10bb5efbf4fdd9fccd32c5bac2e14c178aa9e4b0045a2849856c"
  "include/wirehair/wirehair.h=7e6e27e61a3b292f2056c35e58070a9f495645f9c0b8ea363fd18f64092ea4ed")

set(TW_WIREHAIR_SOURCE "$ENV{TW_WIREHAIR_SOURCE}" CACHE STRING
  "Wirehair ${TW_WIREHAIR_COMMIT}: a folder or .tgz of its source (empty: clone it at configure time)")
set(TW_FEC "bundled" CACHE STRING
  "Wirehair: 'bundled' (its source compiled in) or 'system' (an installed library)")
set_property(CACHE TW_FEC PROPERTY STRINGS bundled system)
if(TW_FEC STREQUAL "own")  # a build folder from before the library was compiled in
  message(STATUS "TW_FEC=own is gone: the Wirehair library is compiled in (TW_FEC=bundled)")
  set_property(CACHE TW_FEC PROPERTY VALUE bundled)
endif()

set(TW_HAVE_WIREHAIR OFF)
set(TW_WIREHAIR_LICENSE "")
# Why the library is missing, for the scripts that say what a build left out
# (scripts/run.sh); empty when it is there.
set(TW_WIREHAIR_MISSING "" CACHE INTERNAL "")
set(_tw_wh_ways
  "set TW_WIREHAIR_SOURCE to a folder or .tgz of Wirehair ${TW_WIREHAIR_COMMIT}, configure with network access "
  "(the commit is cloned from ${TW_WIREHAIR_REPOSITORY}), or install the library and configure with -DTW_FEC=system")
string(CONCAT _tw_wh_ways ${_tw_wh_ways})

function(_tw_wirehair_missing why)
  set(TW_WIREHAIR_MISSING "${why}" CACHE INTERNAL "")
  if("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "CI=true: the Wirehair library is missing (${why}); ${_tw_wh_ways}")
  endif()
  message(WARNING "Wirehair library not found (${why}): building without fountain repair (lost video packets are "
    "rebuilt only from XOR parity, lost audio packets are concealed). To get it: ${_tw_wh_ways}")
endfunction()

if(TW_FEC STREQUAL "system")
  find_library(TW_WIREHAIR_LIBRARY NAMES wirehair)
  find_path(TW_WIREHAIR_INCLUDE_DIR wirehair/wirehair.h)
  if(TW_WIREHAIR_LIBRARY AND TW_WIREHAIR_INCLUDE_DIR)
    add_library(tw_wirehair INTERFACE)
    target_include_directories(tw_wirehair SYSTEM INTERFACE ${TW_WIREHAIR_INCLUDE_DIR})
    target_link_libraries(tw_wirehair INTERFACE ${TW_WIREHAIR_LIBRARY})
    set(TW_HAVE_WIREHAIR ON)
    message(STATUS "Wirehair: installed library ${TW_WIREHAIR_LIBRARY}")
  else()
    _tw_wirehair_missing("-DTW_FEC=system, but no installed libwirehair with wirehair/wirehair.h")
  endif()
  return()
elseif(NOT TW_FEC STREQUAL "bundled")
  message(FATAL_ERROR "TW_FEC must be 'bundled' or 'system', not '${TW_FEC}'")
endif()

# Unpacks or clones the source into the build folder; sets _tw_wh_dir (the
# library's top folder) or leaves it empty with _tw_wh_why.
set(_tw_wh_dir "")
set(_tw_wh_why "")
set(_tw_wh_work ${PROJECT_BINARY_DIR}/_deps/wirehair)
if(NOT TW_WIREHAIR_SOURCE STREQUAL "")
  # A relative path is taken from the source folder (CI's is relative to the repository).
  get_filename_component(_tw_wh_given "${TW_WIREHAIR_SOURCE}" ABSOLUTE BASE_DIR ${PROJECT_SOURCE_DIR})
  if(IS_DIRECTORY "${_tw_wh_given}")
    set(_tw_wh_dir "${_tw_wh_given}")
  elseif(EXISTS "${_tw_wh_given}")
    file(SHA256 "${_tw_wh_given}" _tw_wh_archive_hash)
    set(_tw_wh_unpacked ${_tw_wh_work}/unpacked-${_tw_wh_archive_hash})
    if(NOT EXISTS ${_tw_wh_unpacked}/wirehair/wirehair.cpp)
      file(REMOVE_RECURSE ${_tw_wh_work})
      file(ARCHIVE_EXTRACT INPUT "${_tw_wh_given}" DESTINATION ${_tw_wh_unpacked})
    endif()
    set(_tw_wh_dir ${_tw_wh_unpacked}/wirehair)
  else()
    message(FATAL_ERROR "TW_WIREHAIR_SOURCE: ${_tw_wh_given} does not exist")
  endif()
  set(_tw_wh_from "${_tw_wh_given}")
else()
  # A clone pinned by the full commit hash, in a CMake script of its own so
  # that a failed clone (no network) is an answer rather than the end of the
  # configure.
  set(_tw_wh_clone ${_tw_wh_work}/clone-${TW_WIREHAIR_COMMIT})
  if(NOT EXISTS ${_tw_wh_clone}/wirehair.cpp)
    execute_process(
      COMMAND ${CMAKE_COMMAND} -DREPOSITORY=${TW_WIREHAIR_REPOSITORY} -DCOMMIT=${TW_WIREHAIR_COMMIT}
              -DSOURCE_DIR=${_tw_wh_clone} -DWORK_DIR=${_tw_wh_work}/clone-work
              -P ${CMAKE_CURRENT_LIST_DIR}/TwFetchWirehair.cmake
      RESULT_VARIABLE _tw_wh_rc OUTPUT_VARIABLE _tw_wh_out ERROR_VARIABLE _tw_wh_out)
    if(NOT _tw_wh_rc EQUAL 0 OR NOT EXISTS ${_tw_wh_clone}/wirehair.cpp)
      file(REMOVE_RECURSE ${_tw_wh_clone} ${_tw_wh_work}/clone-work)
      set(_tw_wh_why "TW_WIREHAIR_SOURCE is not set and cloning ${TW_WIREHAIR_REPOSITORY} failed")
    endif()
  endif()
  if(_tw_wh_why STREQUAL "")
    set(_tw_wh_dir ${_tw_wh_clone})
    set(_tw_wh_from "${TW_WIREHAIR_REPOSITORY} at ${TW_WIREHAIR_COMMIT}")
  endif()
endif()

if(_tw_wh_dir STREQUAL "")
  _tw_wirehair_missing("${_tw_wh_why}")
  return()
endif()

foreach(_tw_wh_entry IN LISTS TW_WIREHAIR_SHA256)
  string(REPLACE "=" ";" _tw_wh_entry "${_tw_wh_entry}")
  list(GET _tw_wh_entry 0 _tw_wh_file)
  list(GET _tw_wh_entry 1 _tw_wh_want)
  if(NOT EXISTS ${_tw_wh_dir}/${_tw_wh_file})
    message(FATAL_ERROR "Wirehair source ${_tw_wh_from}: ${_tw_wh_file} is missing; "
      "the build needs the library at commit ${TW_WIREHAIR_COMMIT}")
  endif()
  file(SHA256 ${_tw_wh_dir}/${_tw_wh_file} _tw_wh_got)
  if(NOT _tw_wh_got STREQUAL _tw_wh_want)
    message(FATAL_ERROR "Wirehair source ${_tw_wh_from}: ${_tw_wh_file} differs from commit ${TW_WIREHAIR_COMMIT} "
      "(SHA-256 ${_tw_wh_got}, expected ${_tw_wh_want}); another version encodes other repair blocks")
  endif()
endforeach()

# Compiled with flags of our own: the library's CMakeLists.txt would replace
# them and build for the build machine's processor (-march=native). Its gf256
# needs SSSE3 (every x86-64 processor since 2006). Its own warnings are not
# ours to fix: none are shown, so none can become errors.
add_library(tw_wirehair STATIC
  ${_tw_wh_dir}/wirehair.cpp ${_tw_wh_dir}/gf256.cpp ${_tw_wh_dir}/WirehairCodec.cpp ${_tw_wh_dir}/WirehairTools.cpp)
target_include_directories(tw_wirehair PRIVATE ${_tw_wh_dir})
target_include_directories(tw_wirehair SYSTEM PUBLIC ${_tw_wh_dir}/include)
target_compile_options(tw_wirehair PRIVATE -w)
# Its codec reads packed rows at odd addresses (fine on the processors it
# supports): the sanitizer builds leave that one check out of its code.
target_compile_options(tw_wirehair PRIVATE -fno-sanitize=alignment)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i[3-6]86)$")
  target_compile_options(tw_wirehair PRIVATE -mssse3)
endif()
set_target_properties(tw_wirehair PROPERTIES CXX_STANDARD 11 CXX_EXTENSIONS OFF)
set(TW_HAVE_WIREHAIR ON)
set(TW_WIREHAIR_LICENSE ${_tw_wh_dir}/LICENSE)
message(STATUS "Wirehair ${TW_WIREHAIR_COMMIT}: compiled in from ${_tw_wh_from}")
