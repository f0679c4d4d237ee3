# What every module needs to join the build, and how it says what is missing. Nothing is
# skipped: a module, a library target it stands on or a Debian package it needs that is not
# there stops the configuration with a message that names it.

# qor_add_module(<folder>): adds a module (a folder below the current one) of a module list.
function(qor_add_module dir)
  set(path ${CMAKE_CURRENT_SOURCE_DIR}/${dir})
  file(RELATIVE_PATH name ${CMAKE_SOURCE_DIR} ${path})
  if(NOT EXISTS ${path}/CMakeLists.txt)
    message(FATAL_ERROR "Module ${name} is listed in ${CMAKE_CURRENT_LIST_FILE}, but ${name}/CMakeLists.txt does not exist")
  endif()
  add_subdirectory(${dir})
endfunction()

# qor_require_targets(<module> <targets...>): the targets a module stands on, made by modules
# listed before it.
function(qor_require_targets module)
  set(missing)
  foreach(target ${ARGN})
    if(NOT TARGET ${target})
      list(APPEND missing ${target})
    endif()
  endforeach()
  if(missing)
    list(JOIN missing ", " names)
    message(FATAL_ERROR "${module} needs ${names}, not defined before it: list the module that builds it earlier in the top CMakeLists.txt")
  endif()
endfunction()

# qor_require_library(<prefix> HEADER <header> LIBRARY <name> PACKAGE <debian package>): finds a
# C library by header and name into <prefix>_INCLUDE_DIR and <prefix>_LIBRARY, or stops naming
# the Debian package (listed in packages.txt, installed by scripts/install-deps.sh).
function(qor_require_library prefix)
  cmake_parse_arguments(L "" "HEADER;LIBRARY;PACKAGE" "" ${ARGN})
  find_path(${prefix}_INCLUDE_DIR ${L_HEADER})
  find_library(${prefix}_LIBRARY ${L_LIBRARY})
  if(NOT ${prefix}_INCLUDE_DIR OR NOT ${prefix}_LIBRARY)
    message(FATAL_ERROR "${L_HEADER} or lib${L_LIBRARY} not found: install the Debian package ${L_PACKAGE} (scripts/install-deps.sh installs packages.txt)")
  endif()
endfunction()

# qor_server_part(<targets...>): programs and plug-ins the server needs at run time. The target
# server_all builds exactly these (scripts/run-server.sh); a plug-in module adds its plug-in with
# one line.
add_custom_target(server_all)
function(qor_server_part)
  add_dependencies(server_all ${ARGN})
endfunction()
