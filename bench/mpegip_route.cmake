# The MPEG/IP route on the end-to-end namespace set-up against a reference relay
# (srt-live-transmit); needs root, the end-to-end gateway program and the pcap plug-in.
if(TARGET qor-e2e-gateway AND TARGET qor_testsupport)
  qor_add_benchmark(mpegip_route SOURCES ${CMAKE_CURRENT_LIST_DIR}/mpegip_route_bench.cpp
    LIBS qor-endpoints-mpegip qor_testsupport GTest::gtest)
  target_include_directories(bench_mpegip_route PRIVATE ${CMAKE_SOURCE_DIR}/tests/e2e)
  target_compile_definitions(bench_mpegip_route PRIVATE QOR_E2E_GATEWAY="$<TARGET_FILE:qor-e2e-gateway>")
  add_dependencies(bench_mpegip_route qor-e2e-gateway qor-pcap)
endif()
