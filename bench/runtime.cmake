qor_add_benchmark(runtime SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runtime_bench.cpp LIBS zubase)
