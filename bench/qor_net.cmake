qor_add_benchmark(qor_net SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qor_net_bench.cpp LIBS qor zubase)
