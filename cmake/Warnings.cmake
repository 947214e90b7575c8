# Our own targets build warning-free; outside headers are included as system headers.
function(tessivar_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A test binary: its sources, with the test-support library and the doubles
# linked, compiled as unity batches over test_support's precompiled header
# (a test file's file-local helpers must not share a name with another's). RESOURCE_LOCK names a shared resource (a fixed port) its tests take
# turns on; LABELS are the CTest labels every one of its cases carries.
set(TESSIVAR_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together in one unity batch (0: all of a binary, 1: one by one)")
function(tessivar_test_binary name)
  cmake_parse_arguments(ARG "" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  # Every test binary ignores SIGPIPE from its start, as the engine does.
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/process/ignore_broken_pipe.cpp)
  tessivar_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gmock GTest::gtest_main)
  set_property(GLOBAL APPEND PROPERTY TESSIVAR_TEST_BINARIES ${name})
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${TESSIVAR_TEST_UNITY_BATCH})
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
