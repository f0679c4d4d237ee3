# The tar reader walks archives from anywhere: fuzz it (fuzz build only).
qor_add_fuzzer(runtime_tar_fuzz LABEL runtime
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tar_fuzz.cpp
  LIBS zubase SECONDS 20)

# The wake-up timer calls its targets on a thread of its own: it runs under ThreadSanitizer too.
set_property(GLOBAL APPEND PROPERTY QOR_TSAN_TARGETS runtime_wakeuptimer)
set_property(TEST runtime_wakeuptimer APPEND PROPERTY LABELS tsan)
