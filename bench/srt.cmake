qor_add_benchmark(srt SOURCES ${CMAKE_CURRENT_LIST_DIR}/srt_bench.cpp LIBS qor_haivision_impl qor zubase)
