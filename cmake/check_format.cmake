cmake_minimum_required(VERSION 3.25)
# Fails, listing the files, when a tracked C++ file differs from what clang-format makes of it
# under the committed .clang-format.
#
#   cmake -DSOURCE=<repository> -DCLANG_FORMAT=<clang-format 14> -P check_format.cmake
#
# Other clang-format versions lay out some constructs differently, so only version 14 is used.

if(NOT CLANG_FORMAT OR NOT EXISTS "${CLANG_FORMAT}")
  message(FATAL_ERROR "clang-format 14 not found (scripts/setup installs it)")
endif()
execute_process(COMMAND ${CLANG_FORMAT} --version OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT version MATCHES "version 14\\.")
  message(FATAL_ERROR "the format check needs clang-format 14, ${CLANG_FORMAT} is: ${version}")
endif()

# The tracked files; a source tree without git (an unpacked release) has no untracked ones.
execute_process(COMMAND git ls-files -- "*.h" "*.cpp" WORKING_DIRECTORY ${SOURCE}
                OUTPUT_VARIABLE files RESULT_VARIABLE listed ERROR_QUIET)
if(listed EQUAL 0)
  string(REGEX REPLACE "\n$" "" files "${files}")
  string(REPLACE "\n" ";" files "${files}")
else()
  file(GLOB_RECURSE files RELATIVE ${SOURCE} ${SOURCE}/src/*.h ${SOURCE}/src/*.cpp ${SOURCE}/tests/*.h
       ${SOURCE}/tests/*.cpp ${SOURCE}/bench/*.h ${SOURCE}/bench/*.cpp)
endif()
if(NOT files)
  message(FATAL_ERROR "no C++ files found under ${SOURCE}")
endif()

execute_process(COMMAND ${CLANG_FORMAT} --dry-run --Werror ${files} WORKING_DIRECTORY ${SOURCE}
                RESULT_VARIABLE result ERROR_VARIABLE report)
if(NOT result EQUAL 0)
  string(REGEX MATCHALL "[^\n]+:[0-9]+:[0-9]+: error:" places "${report}")
  set(unformatted "")
  foreach(place IN LISTS places)
    string(REGEX REPLACE ":[0-9]+:[0-9]+: error:$" "" file "${place}")
    list(APPEND unformatted "${file}")
  endforeach()
  list(REMOVE_DUPLICATES unformatted)
  if(NOT unformatted)
    message(FATAL_ERROR "clang-format failed:\n${report}")
  endif()
  list(LENGTH unformatted count)
  list(JOIN unformatted "\n  " text)
  message(FATAL_ERROR "${count} files are not formatted as .clang-format says (clang-format-14 -i <file> "
                      "formats one):\n  ${text}")
endif()
