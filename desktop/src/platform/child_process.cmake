# Child processes of the shell (posix_spawn; only fds 0-2 reach a child), and
# the user's folders the shell keeps its files in.
tw_library(tw_shell_child_process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp ${CMAKE_CURRENT_LIST_DIR}/user_folders.cpp)
target_include_directories(tw_shell_child_process PUBLIC ${PROJECT_SOURCE_DIR}/desktop/src)

tw_fake_engine_beside(tw_fake_engine_for_child_process ${CMAKE_CURRENT_BINARY_DIR}/child_process_fake)
tw_test(tw_shell_child_process_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/child_process_test.cpp
  LIBS tw_shell_child_process nlohmann_json::nlohmann_json
  TIMEOUT 60)
if(TARGET tw_shell_child_process_test)
  add_dependencies(tw_shell_child_process_test tw_fake_engine_for_child_process)
  target_compile_definitions(tw_shell_child_process_test PRIVATE
    TW_FAKE_ENGINE="$<TARGET_FILE:tw_fake_engine_for_child_process>")
endif()
