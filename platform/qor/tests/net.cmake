# Fuzz target for the IP input's parsing of outside datagrams (RTP, FEC; only in the clang
# fuzz build).
qor_add_fuzzer(qor_fuzz_netinput LABEL framework SECONDS 20
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/NetInputFuzz.cpp LIBS qor zubase)
