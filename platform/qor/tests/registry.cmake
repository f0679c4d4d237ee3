# Two test plug-ins for the registry test, built from the test's own source into the plug-in
# directory as libqor-regtest-a.so and libqor-regtest-b.so.
foreach(name a b)
  add_library(qor_regtest_${name} MODULE ${CMAKE_CURRENT_SOURCE_DIR}/pluginregistry_test.cpp)
  target_compile_definitions(qor_regtest_${name} PRIVATE QOR_REGISTRY_TEST_PLUGIN="${name}")
  target_link_libraries(qor_regtest_${name} PRIVATE qor zubase)
  set_target_properties(qor_regtest_${name} PROPERTIES
    OUTPUT_NAME qor-regtest-${name}
    PREFIX lib
    LIBRARY_OUTPUT_DIRECTORY ${QOR_PLUGIN_DIR})
  add_dependencies(qor_pluginregistry qor_regtest_${name})
endforeach()
