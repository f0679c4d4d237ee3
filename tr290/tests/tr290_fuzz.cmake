# The analyser under libFuzzer: arbitrary bytes as a packet stream (fuzz build only).
qor_add_fuzzer(tr290_fuzz LABEL tr290
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tr290_fuzz.cpp
  LIBS tolvek-qor-tr290 qor zubase
  SECONDS 20)
