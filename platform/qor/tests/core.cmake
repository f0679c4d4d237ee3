# The plug-ins of the loader test, built into the plug-in directory beside bin/.
foreach(plugin coretest:CoreTestPlugin coretest-noentry:NoEntryPlugin)
  string(REPLACE ":" ";" parts ${plugin})
  list(GET parts 0 key)
  list(GET parts 1 source)
  add_library(qor-${key} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/plugin/${source}.cpp)
  set_target_properties(qor-${key} PROPERTIES PREFIX "lib" OUTPUT_NAME "qor-${key}"
    LIBRARY_OUTPUT_DIRECTORY ${QOR_PLUGIN_DIR})
  add_dependencies(qor_plugin qor-${key})
endforeach()

# Fuzz targets for the parsers that read outside bytes (only in the clang fuzz build).
qor_add_fuzzer(qor_fuzz_tspacket LABEL framework SECONDS 20
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/TsPacketFuzz.cpp LIBS qor zubase)
qor_add_fuzzer(qor_fuzz_section LABEL framework SECONDS 20
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/SectionFuzz.cpp LIBS qor zubase)
