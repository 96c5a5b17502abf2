# Test executables: every GoogleTest executable but the unit tests (which every folder adds its
# *_test.cpp files to) is made by this one function.

# One GoogleTest executable over the test support: its SOURCES, the targets it NEEDS built first
# (the executable, test plug-ins, tools it runs), its tests found by listing them, with
# PROPERTIES for each (labels, time-outs, locks). OWN_MAIN: the sources bring main.
function(tilo_test_executable name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "OWN_MAIN" "" "SOURCES;NEEDS;PROPERTIES")
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE tilo_test_support)
  if(NOT arg_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(arg_NEEDS)
    add_dependencies(${name} ${arg_NEEDS})
  endif()
  if(arg_PROPERTIES)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${arg_PROPERTIES})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
