# Stream entries through the server's stream handlers, with every endpoint kind of the build,
# against a private redis-server (fuzz build only).
qor_add_fuzzer(server_stream_handlers_fuzz LABEL server SECONDS 20 REDIS
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/StreamHandlersFuzz.cpp LIBS qor-server-core)
