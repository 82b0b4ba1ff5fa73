cmake_minimum_required(VERSION 3.25)
# Fails when a source file under src/ declares its code in another folder's namespace.
#
#   cmake -DSRC=<src dir> -P check_namespaces.cmake
#
# The rule: a file in src/<folder>/ opens, outside any other namespace, only the namespace
# <folder> (or one nested in it, <folder>::<name>) and unnamed ones; a file in src/contact/<part>/
# only contact::<part> (or one nested in it). Namespaces opened inside those (internal, swar) and
# namespace aliases (namespace net = boost::asio) are free, and so is another folder's namespace
# that only declares classes ahead (namespace contact::token { class LazyKey; }). The files directly in src/ (the
# program's main) are not checked. A namespace is opened by a line "namespace <name> {" and
# closed by the line "}  // namespace ..." that clang-format writes (or a bare "}" after
# declarations ahead), both at the start of the line as the format check keeps them.

set(failures "")
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cpp)
foreach(f IN LISTS files)
  get_filename_component(dir "${f}" DIRECTORY)
  if(dir STREQUAL "")
    continue()
  endif()
  if(dir MATCHES "^contact/")
    string(REGEX REPLACE "^contact/([^/]+).*$" "contact::\\1" expected "${dir}")
  else()
    string(REGEX REPLACE "/.*$" "" expected "${dir}")
  endif()
  file(STRINGS "${SRC}/${f}" lines)
  set(depth 0)
  set(foreign "")  # the other folder's namespace open at the top, while it holds only declarations
  foreach(line IN LISTS lines)
    if(line MATCHES "^namespace ([A-Za-z_:]*) ?{")
      set(name "${CMAKE_MATCH_1}")
      if(depth EQUAL 0 AND NOT name STREQUAL "" AND NOT name STREQUAL expected AND NOT name MATCHES "^${expected}::")
        set(foreign "${name}")
      endif()
      math(EXPR depth "${depth} + 1")
    elseif(line MATCHES "^}  // namespace" OR (line STREQUAL "}" AND NOT foreign STREQUAL ""))
      math(EXPR depth "${depth} - 1")
      if(depth EQUAL 0)
        set(foreign "")
      endif()
    elseif(NOT foreign STREQUAL "" AND NOT line MATCHES "^((class|struct) [A-Za-z_]+;|[ \t]*(//.*)?)$")
      list(APPEND failures "src/${f}: namespace ${foreign} (a file of src/${dir}/ declares ${expected})")
      set(foreign "")
    endif()
  endforeach()
endforeach()

if(failures)
  string(REPLACE ";" "\n" text "${failures}")
  message(FATAL_ERROR "files outside their folder's namespace:\n${text}")
endif()
