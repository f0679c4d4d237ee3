# Media from an RTP source, as received, through a route (fuzz build only).
qor_add_fuzzer(gateway_route_rtp_fuzz LABEL gateway SECONDS 20
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/RouteRtpFuzz.cpp LIBS qor-gateway)
