# Our own targets build warning-free; outside headers are included as system headers.
function(tessivar_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A test binary: its sources, with the test-support library and the doubles
# linked. RESOURCE_LOCK names a shared resource (a fixed port) its tests take
# turns on; LABELS are the CTest labels every one of its cases carries.
function(tessivar_test_binary name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  tessivar_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gmock GTest::gtest_main)
  set(properties ENVIRONMENT "TESSIVAR_TEST_OFFLINE=1")
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  # Without the runtime port's lock, the engine's runtime calls go where
  # nothing listens instead of to the double a runtime-port test serves.
  if(NOT ARG_RESOURCE_LOCK STREQUAL "ollama_port")
    list(APPEND properties ENVIRONMENT_MODIFICATION "TESSIVAR_TEST_PORT_RUNTIME=set:9")
  endif()
  if(ARG_LABELS)
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
