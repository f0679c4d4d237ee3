# The kinds that keep a time line of their own, driven together: the IPMX plug-in's output, the
# route's RTP for SRT-IPMX, the NDI destination's worker over the SDK stand-in, and the RTMP
# output publishing to ffmpeg.
target_link_libraries(gateway_output_kinds PRIVATE qor_dravane_impl qor_ffmpeg_impl qor-endpoints-ndi ndi-standin)
target_include_directories(gateway_output_kinds PRIVATE ${CMAKE_SOURCE_DIR}/plugins/ipmx/tests
  ${CMAKE_SOURCE_DIR}/platform/qor/tests ${CMAKE_SOURCE_DIR}/platform/ndi/tests ${CMAKE_SOURCE_DIR}/plugins/ffmpeg/tests)
set_property(TEST gateway_output_kinds APPEND PROPERTY LABELS ipmx ndi ffmpeg)
