# The route's transport-stream path: one source's packets through the route process and its
# restamping to several destinations.
qor_add_benchmark(gateway SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gateway_bench.cpp LIBS qor-gateway)
