# The TR 101 290 analyser: packets per second through one analyser on one core, on a clean
# multi-program stream and on a broken one. Reuses the tests' stream writer.
qor_add_benchmark(tr290 SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tr290_bench.cpp LIBS tolvek-qor-tr290 qor zubase)
target_include_directories(bench_tr290 PRIVATE ${CMAKE_SOURCE_DIR}/tr290/tests)
