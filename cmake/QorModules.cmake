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

# Most of a library source's compile time is parsing the headers it shares with its neighbours
# (the framework, the schema's generated headers, the standard library): compiled as one unit
# eight files at a time, a library builds in a third to a half of the CPU time. Files that
# define a file-local name also defined in a neighbour, or a class whose members use a type
# local to the file (GCC warns about that once the file is not the main file), keep their own
# unit: QOR_UNITY_ALONE lists them. A new clash is a compile error naming both files; add one of
# them there. Libraries of one source and the test programs and fuzz targets (one source each)
# are left as they are. -DQOR_UNITY=OFF builds every file on its own.
option(QOR_UNITY "Libraries compile their sources a few files to a unit" ON)
set(QOR_UNITY_ALONE
    platform/ndi/src/NdiSdkSend.cpp
    platform/qor/src/QorParameterSets.cpp
    platform/qor/src/QorPreciseScheduler.cpp
    platform/qor/src/QorSeamless.cpp
    platform/qor/src/QorTsContainer.cpp
    platform/qor/src/QorTsExtractor.cpp
    platform/qor/src/QorTsInputIp.cpp
    platform/qor/src/QorTsNetEncapsulator.cpp
    plugins/srt/src/HaivisionSrtSockets.cpp
    plugins/srt/src/HaivisionSrtStatus.cpp
    server/endpoints/ipmx/src/IpmxReceiveDb.cpp
    server/endpoints/ipmx/src/IpmxTransmitDb.cpp
    server/endpoints/rist/src/RistTransmit.cpp)
list(TRANSFORM QOR_UNITY_ALONE PREPEND ${CMAKE_SOURCE_DIR}/)

function(qor_unity_libraries dir)
  if(NOT QOR_UNITY)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(unity ${target} UNITY_BUILD)
    if(NOT type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$" OR NOT unity STREQUAL "unity-NOTFOUND")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(count 0)
    foreach(source ${sources})
      get_filename_component(path ${source} ABSOLUTE BASE_DIR ${source_dir})
      if(path IN_LIST QOR_UNITY_ALONE)
        set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      elseif(source MATCHES "\\.(cpp|cc|cxx)$")
        math(EXPR count "${count} + 1")
      endif()
    endforeach()
    if(count GREATER 1)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir ${subdirs})
    qor_unity_libraries(${subdir})
  endforeach()
endfunction()
