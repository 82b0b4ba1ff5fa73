# One static library per source folder and one test executable per test folder, each declared in
# a single line with its dependencies spelled out.

# -Wrestrict is off: g++ 12 reports false positives on std::string concatenation at -O2 and above.
# (clang, which builds the fuzz targets, has no such option.)
set(VWA_WARNINGS -Wall -Wextra -Wpedantic -Werror $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

# vwa_library(name DIR dir DEPS ...): every .cpp directly in `dir` becomes library vwa_<name>.
function(vwa_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DIR" "DEPS")
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT srcs)
    add_library(vwa_${name} INTERFACE)
    target_include_directories(vwa_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vwa_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(vwa_${name} STATIC ${srcs})
  target_include_directories(vwa_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_features(vwa_${name} PUBLIC cxx_std_23)
  target_compile_options(vwa_${name} PRIVATE ${VWA_WARNINGS})
  target_link_libraries(vwa_${name} PUBLIC ${ARG_DEPS})
endfunction()

# vwa_test(name DIR dir DEPS ... [NEEDS_BINARY]): every *_test.cpp directly in `dir` becomes one
# GoogleTest binary. NEEDS_BINARY: the tests start the service, whose path they find in VWA_BINARY.
function(vwa_test name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "NEEDS_BINARY" "DIR" "DEPS")
  file(GLOB srcs CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_compile_options(${name} PRIVATE ${VWA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} vwa_test_support GTest::gmock GTest::gtest_main)
  if(ARG_NEEDS_BINARY)
    add_dependencies(${name} vorn-web-agent)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "VWA_BINARY=$<TARGET_FILE:vorn-web-agent>")
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
