# GoogleTest, and the helpers with which each folder declares its tests.
enable_testing()
include(GoogleTest)
if(CMAKE_CROSSCOMPILING)
  # No GoogleTest is packaged for the target: build Debian's sources.
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
else()
  find_package(GTest REQUIRED)
endif()

# Registers the test program `name` with CTest, its tests labelled with
# the labels that follow (wine: they run a program under Wine).
function(zelquip_discover name)
  set(labels ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    # One CTest test per program, run whole under the emulator (Wine): a
    # start of Wine per test case, and one more to list them, would only
    # add chances for Wine's own hiccups.
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300 ENVIRONMENT "WINEDEBUG=-all")
  else()
    gtest_discover_tests(${name} PROPERTIES TIMEOUT 60 LABELS "${labels}" DISCOVERY_TIMEOUT 30)
  endif()
endfunction()

# zelquip_test(NAME SOURCES... [LIBRARIES...] [SHIMS...] [LABELS...]): a
# GoogleTest program from SOURCES, linked with the test kit and LIBRARIES,
# its tests labelled with LABELS. Tests that
# run the programs find them through ZELQUIP_BINARY and ZELQUIP_SIM_BINARY;
# SHIMS (fault_shim, socket_spy) are preloaded modules whose paths they get
# as ZELQUIP_FAULT_SHIM and ZELQUIP_SOCKET_SPY.
function(zelquip_test name)
  cmake_parse_arguments(PARSE_ARGV 1 test "" "" "SOURCES;LIBRARIES;SHIMS;LABELS")
  add_executable(${name} ${test_SOURCES})
  target_link_libraries(${name} PRIVATE ${test_LIBRARIES} zelquip_testkit GTest::gtest_main)
  if(NOT CMAKE_CROSSCOMPILING)
    target_compile_definitions(${name} PRIVATE
      ZELQUIP_BINARY="$<TARGET_FILE:zelquip>"
      ZELQUIP_SIM_BINARY="$<TARGET_FILE:zelquip-sim>")
    add_dependencies(${name} zelquip zelquip-sim)
  endif()
  foreach(shim IN LISTS test_SHIMS)
    string(TOUPPER ${shim} upper)
    target_compile_definitions(${name} PRIVATE
      ZELQUIP_${upper}="$<TARGET_FILE:zelquip_${shim}>")
    add_dependencies(${name} zelquip_${shim})
  endforeach()
  zelquip_discover(${name} ${test_LABELS})
endfunction()

# The manual pages' source: no control bytes, no words run together.
add_test(NAME docs_roff COMMAND ${PROJECT_SOURCE_DIR}/tools/check-docs.sh --roff
  ${PROJECT_SOURCE_DIR}/man/zelquip.1 ${PROJECT_SOURCE_DIR}/man/zelquip-sim.1
  ${PROJECT_SOURCE_DIR}/man/zelquip-sim.5 ${PROJECT_SOURCE_DIR}/man/zelquip.3)

# Every option that `program`'s --help names is in its manual page and in
# each shell's completion.
function(zelquip_docs_test program)
  set(source ${PROJECT_SOURCE_DIR})
  add_test(NAME docs_${program} COMMAND ${source}/tools/check-docs.sh
    $<TARGET_FILE:${program}> ${source}/man/${program}.1
    ${source}/completions/${program}.bash ${source}/completions/_zelquip
    ${source}/completions/${program}.fish)
endfunction()
