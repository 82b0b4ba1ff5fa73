cmake_minimum_required(VERSION 3.25)  # a -P script starts with no policies set; IN_LIST needs CMP0057
# Fails when the modules' dependencies run against the layer order, or when a source file includes
# a module its own library does not link.
#
#   cmake -DSRC=<src dir> -DTABLE=<build dir>/layering_table.cmake -P check_layering.cmake
#
# TABLE is written at configure time by vwa_write_layering_table() (cmake/vwa_targets.cmake) from
# the libraries as src/CMakeLists.txt declares them: each library's folder and the vwa_* libraries
# it links. What is checked:
#   - every library links only libraries declared before it (so there is no cycle) and of a lower
#     layer, or of its own top folder (contact/*); the program sits above every library;
#   - every file under SRC belongs to a library folder or is a source of the program;
#   - every #include "dir/name.h" names a folder of the file's own library or of one it links,
#     directly or through those;
#   - every library a library links is included by at least one of its files.

# The layer order, lowest first, by top folder under src/.
set(layers "core" "json crypto" "http" "engine" "service agent contact" "main")

include(${TABLE})

set(failures "")

function(layerOf out dir)
  string(REGEX REPLACE "/.*$" "" top "${dir}")
  set(rank 0)
  foreach(layer IN LISTS layers)
    separate_arguments(folders UNIX_COMMAND "${layer}")
    if(top IN_LIST folders)
      set(${out} ${rank} PARENT_SCOPE)
      return()
    endif()
    math(EXPR rank "${rank} + 1")
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# The program is checked as one more module, "main", above every library.
set(VWA_DIR_main "main")
set(modules ${VWA_LIBRARIES} main)
set(declared "")
foreach(module IN LISTS modules)
  set(dir ${VWA_DIR_${module}})
  if(module STREQUAL "main")
    set(deps ${VWA_PROGRAM_DEPS})
  else()
    set(deps ${VWA_DEPS_${module}})
  endif()
  layerOf(rank "${dir}")
  if(rank STREQUAL "")
    list(APPEND failures "library ${module} (${dir}) has no place in the layer order")
  endif()
  string(REGEX REPLACE "/.*$" "" top "${dir}")
  set(reach "")
  foreach(dep IN LISTS deps)
    if(NOT dep IN_LIST declared)
      list(APPEND failures "${module} links ${dep}, which is not declared before it")
      continue()
    endif()
    layerOf(depRank "${VWA_DIR_${dep}}")
    string(REGEX REPLACE "/.*$" "" depTop "${VWA_DIR_${dep}}")
    if(NOT rank STREQUAL "" AND NOT depRank STREQUAL "" AND NOT depTop STREQUAL top AND NOT depRank LESS rank)
      list(APPEND failures "${module} links ${dep}, which is not in a lower layer")
    endif()
    list(APPEND reach ${dep} ${reach_${dep}})
  endforeach()
  list(REMOVE_DUPLICATES reach)
  set(reach_${module} ${reach})
  set(allowedDirs ${dir})
  if(module STREQUAL "main")
    set(allowedDirs "")
  endif()
  foreach(dep IN LISTS reach)
    list(APPEND allowedDirs ${VWA_DIR_${dep}})
  endforeach()
  set(allowed_${module} ${allowedDirs})
  list(APPEND declared ${module})
endforeach()

# Every file under SRC, by module.
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cpp)
foreach(f IN LISTS files)
  get_filename_component(fileDir "${f}" DIRECTORY)
  set(owner "")
  if(f IN_LIST VWA_PROGRAM_SOURCES)
    set(owner main)
  else()
    foreach(module IN LISTS VWA_LIBRARIES)
      if(fileDir STREQUAL VWA_DIR_${module})
        set(owner ${module})
      endif()
    endforeach()
  endif()
  if(owner STREQUAL "")
    list(APPEND failures "src/${f} belongs to no library")
    continue()
  endif()
  file(STRINGS "${SRC}/${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" header "${line}")
    get_filename_component(dir "${header}" DIRECTORY)
    if(dir STREQUAL "")
      list(APPEND failures "src/${f}: ${line} (includes are rooted at src/)")
    elseif(NOT dir IN_LIST allowed_${owner})
      list(APPEND failures "src/${f}: ${line} (${owner} does not link ${dir})")
    endif()
    set(used_${owner}_${dir} TRUE)
  endforeach()
endforeach()

foreach(module IN LISTS modules)
  if(module STREQUAL "main")
    set(deps ${VWA_PROGRAM_DEPS})
  else()
    set(deps ${VWA_DEPS_${module}})
  endif()
  foreach(dep IN LISTS deps)
    if(NOT used_${module}_${VWA_DIR_${dep}})
      list(APPEND failures "${module} links ${dep}, but none of its files includes ${VWA_DIR_${dep}}/")
    endif()
  endforeach()
endforeach()

if(failures)
  string(REPLACE ";" "\n" text "${failures}")
  message(FATAL_ERROR "module dependencies against the layer order:\n${text}")
endif()
