if(TARGET qor_haivision_impl)
  qor_add_benchmark(srt SOURCES srt_bench.cpp LIBS qor_haivision_impl qor zubase)
endif()
