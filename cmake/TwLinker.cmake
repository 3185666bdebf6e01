# TW_LINKER: the linker the compiler driver runs (-fuse-ld=NAME); the CI presets
# take lld, which links the sanitizer builds' many test programs in about a third
# less processor time than the default (bfd). Empty: the compiler's own choice,
# as a packager builds.
set(TW_LINKER "" CACHE STRING "Linker for -fuse-ld= (empty: the compiler's default)")
if(TW_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=${TW_LINKER}" TW_LINKER_WORKS)
  if(TW_LINKER_WORKS)
    add_link_options("-fuse-ld=${TW_LINKER}")
  elseif("$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "TW_LINKER=${TW_LINKER}: the compiler cannot link with it (scripts/install-deps.sh installs lld)")
  else()
    message(WARNING "TW_LINKER=${TW_LINKER}: the compiler cannot link with it; the default linker links instead")
  endif()
endif()
