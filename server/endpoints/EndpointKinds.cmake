# qor_add_endpoint_kind(<name> SOURCES <files...> [LIBS <targets...>])
# Builds the kind folder's library qor-endpoints-<name> from its sources (include folder src/,
# linked with the endpoint pattern and LIBS) and adds it to the server. One of the sources
# defines the folder's registration, QOR_ENDPOINT_KINDS(<name>, kinds) { ... }.
function(qor_add_endpoint_kind name)
  cmake_parse_arguments(K "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT K_SOURCES)
    message(FATAL_ERROR "qor_add_endpoint_kind(${name}) needs SOURCES")
  endif()
  set(target qor-endpoints-${name})
  add_library(${target} STATIC ${K_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC qor-endpoints-common ${K_LIBS})
  set_property(GLOBAL APPEND PROPERTY QOR_ENDPOINT_KINDS ${name})
endfunction()

# Makes qor-endpoint-kinds: every kind added, and RegisterEndpointKinds calling each kind
# folder's registration in the order the folders were added.
function(qor_finish_endpoint_kinds)
  get_property(kinds GLOBAL PROPERTY QOR_ENDPOINT_KINDS)
  set(declarations "")
  set(calls "")
  set(targets "")
  foreach(kind ${kinds})
    string(APPEND declarations "QOR_ENDPOINT_KINDS(${kind}, kinds);\n")
    string(APPEND calls "    QorRegisterEndpointKinds_${kind}(kinds);\n")
    list(APPEND targets qor-endpoints-${kind})
  endforeach()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/EndpointKindList.cpp)
  file(CONFIGURE OUTPUT ${source} @ONLY CONTENT
"// Made by the build from the kind folders of server/endpoints.
#include \"EndpointKinds.h\"

${declarations}
void RegisterEndpointKinds(EndpointKinds& kinds)
{
${calls}}
")
  add_library(qor-endpoint-kinds STATIC ${source})
  target_link_libraries(qor-endpoint-kinds PUBLIC qor-route-contract ${targets})
endfunction()
