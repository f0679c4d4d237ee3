# DNS answers read as a look-up does (fuzz build only).
qor_add_fuzzer(server_dns_answer_fuzz LABEL server SECONDS 20
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DnsAnswerFuzz.cpp LIBS qor-server-base)
