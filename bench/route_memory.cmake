# Memory and threads of qor-server per route, and after routes are deleted and churned; needs
# root, the server and the pcap plug-in.
qor_add_benchmark(route_memory SOURCES ${CMAKE_CURRENT_LIST_DIR}/route_memory_bench.cpp
  LIBS tolvek-qor qorwire qor_testsupport GTest::gtest)
target_include_directories(bench_route_memory PRIVATE ${CMAKE_SOURCE_DIR}/server/base/tests)
target_compile_definitions(bench_route_memory PRIVATE QOR_BENCH_SERVER="$<TARGET_FILE:qor-server>")
add_dependencies(bench_route_memory qor-server qor-pcap)
