# Fuzz targets for what arrives from the network outside the IP input: both paths of a seamless
# RTP stream into the merge, and ARP answers (only in the clang fuzz build).
qor_add_fuzzer(qor_fuzz_seamless_merge LABEL framework SECONDS 20
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/SeamlessMergeFuzz.cpp LIBS qor zubase)
qor_add_fuzzer(qor_fuzz_arp LABEL framework SECONDS 10
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/ArpFuzz.cpp LIBS qor zubase)
