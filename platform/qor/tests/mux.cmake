# Fuzz targets for the demultiplexer (with the defragmenters behind it) and for the RTP
# depacketizers (only in the clang fuzz build).
qor_add_fuzzer(qor_fuzz_demux LABEL framework SECONDS 20
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/DemuxFuzz.cpp LIBS qor zubase)
qor_add_fuzzer(qor_fuzz_depacketizer LABEL framework SECONDS 20
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/DepacketizerFuzz.cpp LIBS qor zubase)
