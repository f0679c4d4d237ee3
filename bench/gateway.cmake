# The route's transport-stream path: one source's packets through the route process and its
# restamping to several destinations, also behind a message transport's input and in front of
# the SRT plug-in's output; the demultiplexer of a converting route on a recorded stream; and a
# route of that stream's access units to IPMX RTP (the units read with the route tests' collector).
qor_add_benchmark(gateway SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_bench.cpp LIBS qor-gateway qor_haivision_impl
  qor_testsupport)
target_include_directories(bench_gateway PRIVATE ${CMAKE_SOURCE_DIR}/server/gateway/tests)
target_compile_definitions(bench_gateway PRIVATE
  QOR_BENCH_TS_FIXTURE="${CMAKE_SOURCE_DIR}/platform/qor/tests/data/h264_aac.ts")
