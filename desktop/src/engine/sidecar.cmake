# The engine beside the shell, where `engine_path` looks for it, in the build tree:
#   desktop/tarnwhistle-stream             the engine, beside the shell as built
#   desktop/demo/                          the test-hook shell with an engine that also
#                                          trusts a test CA (TW_TEST_CA_FILE): the demo
#                                          and the end-to-end runs against the simulators
#   desktop/with-fake-engine/              the test-hook shell with the scripted fake engine
# Each folder also links the bridge's web-process folder, which the shell loads
# from beside itself.
set(TW_SHELL_OUT ${CMAKE_BINARY_DIR}/desktop)

if(TARGET tarnwhistle-desktop AND TARGET tarnwhistle-stream)
  add_custom_command(OUTPUT ${TW_SHELL_OUT}/tarnwhistle-stream
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE:tarnwhistle-stream> ${TW_SHELL_OUT}/tarnwhistle-stream
    DEPENDS tarnwhistle-stream COMMENT "The engine beside the shell")
  add_custom_target(tw_engine_beside_shell DEPENDS ${TW_SHELL_OUT}/tarnwhistle-stream)
  add_dependencies(tarnwhistle-desktop tw_engine_beside_shell)
endif()

if(NOT TW_BUILD_TESTS OR NOT TARGET tarnwhistle-desktop-testhooks OR NOT TARGET tarnwhistle-stream)
  return()
endif()

# tw_shell_folder(TARGET DIR): the test-hook shell copied into DIR (it must really
# live there: it finds its engine through its own path), with the bridge beside it.
function(tw_shell_folder target dir)
  add_custom_command(OUTPUT ${dir}/tarnwhistle-desktop
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:tarnwhistle-desktop-testhooks> ${dir}/tarnwhistle-desktop
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${TW_SHELL_OUT}/tarnwhistle-webext ${dir}/tarnwhistle-webext
    DEPENDS tarnwhistle-desktop-testhooks COMMENT "The test-hook shell in ${dir}")
  add_custom_target(${target} DEPENDS ${dir}/tarnwhistle-desktop)
endfunction()

# The engine with the test hooks: the same program, with the HTTP layer's object
# built with TW_TEST_HOOKS placed ahead of the library's on the link line.
add_executable(tw_engine_testhooks ${PROJECT_SOURCE_DIR}/stream/main/main.cpp
  ${PROJECT_SOURCE_DIR}/stream/platform/http/http_transport_curl.cpp)
target_compile_options(tw_engine_testhooks PRIVATE ${TW_WARNINGS})
target_compile_definitions(tw_engine_testhooks PRIVATE TW_TEST_HOOKS=1)
target_link_libraries(tw_engine_testhooks PRIVATE tw_entry SDL2::SDL2 CURL::libcurl)
set_target_properties(tw_engine_testhooks PROPERTIES OUTPUT_NAME tarnwhistle-stream
  RUNTIME_OUTPUT_DIRECTORY ${TW_SHELL_OUT}/demo)
tw_shell_folder(tw_shell_demo_folder ${TW_SHELL_OUT}/demo)
add_custom_target(tw_shell_demo)
add_dependencies(tw_shell_demo tw_shell_demo_folder tw_engine_testhooks)

tw_fake_engine_beside(tw_fake_engine_beside_shell ${TW_SHELL_OUT}/with-fake-engine)
tw_shell_folder(tw_shell_with_fake_engine_folder ${TW_SHELL_OUT}/with-fake-engine)
add_custom_target(tw_shell_with_fake_engine)
add_dependencies(tw_shell_with_fake_engine tw_shell_with_fake_engine_folder tw_fake_engine_beside_shell)
