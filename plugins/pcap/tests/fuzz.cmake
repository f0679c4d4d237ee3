# Reading capture files from anywhere: a libFuzzer target (fuzz build only). PcapNetFile's
# source is compiled into the target too, so that libFuzzer sees its coverage.
qor_add_fuzzer(pcap_file_fuzz LABEL pcap SECONDS 20
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/PcapFileFuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/../src/PcapNetFile.cpp
  LIBS qor_pcap_impl qor zubase ${PCAP_LIBRARY})
