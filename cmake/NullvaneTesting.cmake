# nullvane_add_gtest(<name> SOURCES ... [LIBS ...] [LABELS ...] [RESOURCE_LOCK <lock>])
# One GoogleTest executable; each of its tests becomes a ctest test, found
# when ctest runs (so building never executes test code). Tests holding the
# same RESOURCE_LOCK run one at a time.
function(nullvane_add_gtest name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} nullvane_test_support GTest::gtest_main nullvane_warnings)
  # PROPERTIES takes name/value pairs, so a list of labels must travel as one value.
  string(REPLACE ";" "\\;" _labels "${ARG_LABELS}")
  set(_lock)
  if(ARG_RESOURCE_LOCK)
    set(_lock RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${_labels}" TIMEOUT 600 ${_lock})
endfunction()
