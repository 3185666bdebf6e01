# The demo as scripts/run.sh starts it without a display. The programs it runs
# (the shell's demo folder, the simulators) are made in folders configured after
# this one: the dependency is added once the whole project is read.
tw_test(tw_demo_headless_e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/demo_headless_test.cpp
  LIBS tw_e2e_child LABELS e2e TIMEOUT 300)
if(TARGET tw_demo_headless_e2e)
  target_compile_definitions(tw_demo_headless_e2e PRIVATE
    TW_DEMO_SCRIPT="${PROJECT_SOURCE_DIR}/scripts/demo/demo.py" TW_BUILD_DIR="${CMAKE_BINARY_DIR}")
  target_include_directories(tw_demo_headless_e2e PRIVATE ${CMAKE_CURRENT_LIST_DIR})
  function(tw_demo_headless_depends)
    foreach(program tw_shell_demo tw-sim-agent tw-sim-service)
      if(NOT TARGET ${program})
        message(FATAL_ERROR "tw_demo_headless_e2e: the demo's program ${program} is not part of this build")
      endif()
    endforeach()
    add_dependencies(tw_demo_headless_e2e tw_shell_demo tw-sim-agent tw-sim-service)
  endfunction()
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tw_demo_headless_depends)
endif()
