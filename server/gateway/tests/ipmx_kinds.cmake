# IPMX timing is one piece for every kind that carries IPMX: its table tests drive the IPMX
# plug-in's input and output beside the route's RTP conversions.
target_link_libraries(gateway_ipmx_kinds PRIVATE qor_dravane_impl)
target_include_directories(gateway_ipmx_kinds PRIVATE ${CMAKE_SOURCE_DIR}/plugins/ipmx/tests
  ${CMAKE_SOURCE_DIR}/platform/qor/tests)
set_property(TEST gateway_ipmx_kinds APPEND PROPERTY LABELS ipmx)
# The IPMX output sends from threads of its own.
set_property(TEST gateway_ipmx_kinds APPEND PROPERTY LABELS tsan)
set_property(GLOBAL APPEND PROPERTY QOR_TSAN_TARGETS gateway_ipmx_kinds)
