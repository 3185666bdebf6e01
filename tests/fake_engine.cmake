# The scripted stand-in for the stream engine that the shell's tests start
# (tests/fake_engine/fake_engine_main.cpp). tw_fake_engine_beside(DIR) builds a
# copy named like the engine into DIR, so a program there finds it beside itself.
set(TW_FAKE_ENGINE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/fake_engine/fake_engine_main.cpp CACHE INTERNAL "")
function(tw_fake_engine_beside target dir)
  if(NOT TW_BUILD_TESTS)
    return()
  endif()
  add_executable(${target} ${TW_FAKE_ENGINE_SOURCE})
  target_compile_options(${target} PRIVATE ${TW_WARNINGS})
  target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME tarnwhistle-stream RUNTIME_OUTPUT_DIRECTORY ${dir})
endfunction()
