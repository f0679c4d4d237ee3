# Stream entry values read as events (fuzz build only).
qor_add_fuzzer(schema_envelope_fuzz LABEL schema SECONDS 20
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/EnvelopeFuzz.cpp LIBS qorwire)
