# nullvane_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK <lock>])
# One GoogleTest executable; each of its tests becomes a ctest test, found
# when ctest runs (so building never executes test code). Tests holding the
# same RESOURCE_LOCK run one at a time.
function(nullvane_add_gtest name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} nullvane_test_support GTest::gtest_main nullvane_warnings)
  set(_lock)
  if(ARG_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    TEST_LIST ${name}_TESTS)
  # The properties are set by a script of ours that ctest reads after the
  # discovery's: the discovery script passes its PROPERTIES on as a flat list,
  # so two labels ("unit;engine") became the label "unit" and a property
  # named "engine", and took the timeout and environment after them along.
  # What the platform keeps of volumes between runs stays in the build tree.
  set(_properties "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${_properties}"
       "if(${name}_TESTS)\n"
       "  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\" TIMEOUT 600\n"
       "                       ENVIRONMENT \"XDG_CACHE_HOME=${CMAKE_BINARY_DIR}/test-cache\" ${_lock})\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_properties}")
endfunction()
