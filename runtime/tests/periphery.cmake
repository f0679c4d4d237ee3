# The tar reader walks archives from anywhere: fuzz it (fuzz build only). The reader's source is
# compiled into the target as well, so that libFuzzer sees its coverage; the copy in the
# executable takes the place of the library's.
qor_add_fuzzer(runtime_tar_fuzz LABEL runtime
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tar_fuzz.cpp ${CMAKE_CURRENT_SOURCE_DIR}/../core/src/ZuTarBall.cpp
  LIBS zubase SECONDS 20)

# The wake-up timer calls its targets on a thread of its own: it runs under ThreadSanitizer too.
if(TARGET runtime_wakeuptimer)
  set_property(GLOBAL APPEND PROPERTY QOR_TSAN_TARGETS runtime_wakeuptimer)
  set_property(TEST runtime_wakeuptimer APPEND PROPERTY LABELS tsan)
endif()
