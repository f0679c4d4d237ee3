# DNS answers read as a look-up does (fuzz build only).
qor_add_fuzzer(server_dns_answer_fuzz LABEL server SECONDS 20
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/DnsAnswerFuzz.cpp LIBS qor-server-core)
# The resolver reads outside bytes into enum fields: keep UBSan's enum-range check on it here,
# where the tree otherwise leaves that check out.
if(QOR_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/../src/HostResolver.cpp PROPERTIES COMPILE_OPTIONS -fsanitize=enum)
endif()
