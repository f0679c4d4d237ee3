# The MPEG/IP route through qor-server, srt-live-transmit and a plain recvmmsg/sendmmsg relay on
# the same traffic over veth pairs between namespaces; needs root, the server and the pcap plug-in.
qor_add_benchmark(mpegip_route SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpegip_route_bench.cpp
  LIBS tolvek-qor qorwire qor_testsupport GTest::gtest)
target_include_directories(bench_mpegip_route PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e ${CMAKE_SOURCE_DIR}/server/base/tests)
target_compile_definitions(bench_mpegip_route PRIVATE QOR_BENCH_SERVER="$<TARGET_FILE:qor-server>"
  QOR_E2E_SERVER="$<TARGET_FILE:qor-server>")
add_dependencies(bench_mpegip_route qor-server qor-pcap)
