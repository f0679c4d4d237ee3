# The RIST plug-in's input and output against ristsender/ristreceiver relaying the same
# traffic (CPU per Gbit at 100 and 500 Mbit/s); needs root for its network namespace.
qor_add_benchmark(rist SOURCES ${CMAKE_CURRENT_LIST_DIR}/rist_bench.cpp LIBS qor_rist_impl qor_testsupport GTest::gtest)
