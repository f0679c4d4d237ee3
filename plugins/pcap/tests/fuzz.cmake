# Reading capture files from anywhere: a libFuzzer target (fuzz build only).
qor_add_fuzzer(pcap_file_fuzz LABEL pcap SECONDS 20
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/PcapFileFuzz.cpp
  LIBS qor_pcap_impl qor zubase ${PCAP_LIBRARY})

# Frames of a live capture, as libpcap hands them over (fuzz build only).
qor_add_fuzzer(pcap_capture_frame_fuzz LABEL pcap SECONDS 20
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/CaptureFrameFuzz.cpp
  LIBS qor_pcap_impl qor zubase ${PCAP_LIBRARY})
