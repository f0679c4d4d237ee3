# The program that the process lifetime tests start, stop with signals and let daemonize.
add_executable(runtime_process_helper ${CMAKE_CURRENT_LIST_DIR}/process_helper.cpp)
target_link_libraries(runtime_process_helper PRIVATE zubase)
add_dependencies(runtime_process runtime_process_helper)
