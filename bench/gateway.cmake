# The route's transport-stream path: one source's packets through the route process and its
# restamping to several destinations, also behind a message transport's input and in front of
# the SRT plug-in's output; and the demultiplexer of a converting route on a recorded
# stream.
qor_add_benchmark(gateway SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_bench.cpp LIBS qor-gateway qor_haivision_impl)
target_compile_definitions(bench_gateway PRIVATE
  QOR_BENCH_TS_FIXTURE="${CMAKE_SOURCE_DIR}/platform/qor/tests/data/h264_aac.ts")
