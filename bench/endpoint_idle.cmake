# Idle CPU, threads and memory of qor-server per endpoint, kind by kind, and how long deletes hold
# the configuration; needs root, the server and its plug-ins.
qor_add_benchmark(endpoint_idle SOURCES ${CMAKE_CURRENT_LIST_DIR}/endpoint_idle_bench.cpp
  LIBS tolvek-qor qorwire qor_testsupport GTest::gtest)
target_include_directories(bench_endpoint_idle PRIVATE ${CMAKE_SOURCE_DIR}/server/base/tests ${CMAKE_SOURCE_DIR}/tests/e2e)
target_compile_definitions(bench_endpoint_idle PRIVATE QOR_BENCH_SERVER="$<TARGET_FILE:qor-server>")
add_dependencies(bench_endpoint_idle server_all)
