# The conversions run on their own threads (the demultiplexer's schedule, the generator): their
# tests also run under ThreadSanitizer.
foreach(conversion_test au_to_ts ts_container_process route_types)
  set_property(TEST gateway_${conversion_test} APPEND PROPERTY LABELS tsan)
  set_property(GLOBAL APPEND PROPERTY QOR_TSAN_TARGETS gateway_${conversion_test})
endforeach()
# The demultiplexer's tests' hand-made tables.
target_include_directories(gateway_ts_container_process PRIVATE ${CMAKE_SOURCE_DIR}/platform/qor/tests)
