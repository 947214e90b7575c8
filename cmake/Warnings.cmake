# Our own targets build warning-free; outside headers are included as system headers.
function(tessivar_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# Sources are compiled in unity batches: the headers and the template
# instantiations they share (Asio's awaitables, the JSON layer) are then
# compiled once a batch instead of once a file. A file's file-local helpers
# must not share a name with another file's in the same target (batches
# follow the sorted file list, so a new file moves the later ones). A source
# with compile settings of its own (definitions, options) is compiled alone.
# A source whose TESSIVAR_UNITY_WEIGHT property is N counts as N files, so a
# batch of heavy instantiations (records, Asio, Beast) stays short enough
# that no one step holds up the end of a two-core build.
set(TESSIVAR_UNITY_BATCH 8 CACHE STRING "Library sources compiled together in one unity batch (1: one by one)")
set(TESSIVAR_TEST_UNITY_BATCH 8 CACHE STRING "Test files compiled together in one unity batch (0: all of a binary, 1: one by one)")
# The batches are written by us rather than by CMake's UNITY_BUILD, whose
# files include each source by its absolute path: a batch that names its
# sources relative to itself reads the same in every clone, so ccache finds
# it compiled by the last build in another folder. A source's own
# properties must be set before its target's batches are written.
function(tessivar_unity_batches out name size)
  list(LENGTH ARGN count)
  if(size EQUAL 1 OR count EQUAL 0)
    set(${out} ${ARGN} PARENT_SCOPE)
    return()
  endif()
  if(size EQUAL 0)
    set(size ${count})
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity/${name})
  set(index 0)
  set(filled 0)
  set(batches)
  set(alone)
  foreach(source IN LISTS ARGN)
    get_filename_component(source ${source} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    set(own)
    foreach(property COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${source} ${property})
      if(value)
        set(own TRUE)
      endif()
    endforeach()
    if(own)
      list(APPEND alone ${source})
      continue()
    endif()
    get_source_file_property(weight ${source} TESSIVAR_UNITY_WEIGHT)
    if(NOT weight)
      set(weight 1)
    endif()
    math(EXPR filled "${filled} + ${weight}")
    if(filled GREATER size AND NOT filled EQUAL weight)
      math(EXPR index "${index} + 1")
      set(filled ${weight})
    endif()
    file(RELATIVE_PATH relative ${dir} ${source})
    set(batch ${index})
    string(APPEND content_${batch} "#include \"${relative}\"\n")
    if(NOT batch IN_LIST batches)
      list(APPEND batches ${batch})
    endif()
  endforeach()
  set(files ${alone})
  foreach(batch IN LISTS batches)
    # CONFIGURE rewrites a batch only when its text changes, so a
    # reconfigure rebuilds nothing.
    file(CONFIGURE OUTPUT ${dir}/batch_${batch}.cpp CONTENT "${content_${batch}}" @ONLY)
    list(APPEND files ${dir}/batch_${batch}.cpp)
  endforeach()
  set(${out} ${files} PARENT_SCOPE)
endfunction()

# Test code is compiled unoptimised: the engine's own code under test keeps
# its tree's level, and a test file costs half as much at -O0. Test support
# and the test binaries share a precompiled header, so they share the level.
set(TESSIVAR_TEST_CODE_OPT -O0 CACHE STRING "Optimisation of the test support and the test files (empty: the tree's own)")
# Under the sanitizers the libraries are instrumented and the test code is
# not: GoogleTest and the test bodies need no checks to find the engine's
# faults, and a test batch compiles in two thirds of the time. The programs
# still link the sanitizer runtimes, so allocations stay checked everywhere.
option(TESSIVAR_SANITIZE_TEST_CODE "Instrument the test support and the test files too" OFF)
function(tessivar_test_code target)
  if(TESSIVAR_TEST_CODE_OPT)
    target_compile_options(${target} PRIVATE ${TESSIVAR_TEST_CODE_OPT})
  endif()
  if(TESSIVAR_SANITIZE AND NOT TESSIVAR_SANITIZE_TEST_CODE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()

# A test binary: its sources, with the test-support library and the doubles
# linked, compiled as unity batches over test_support's precompiled header.
# RESOURCE_LOCK names a shared resource (a fixed port) its tests take
# turns on; LABELS are the CTest labels every one of its cases carries.
# RUNTIME_PORT: its tests serve the runtime's double, each test process on a
# free port of its own; every other binary points the runtime's port where
# nothing listens, so its tests never reach a double another test serves.
function(tessivar_test_binary name)
  cmake_parse_arguments(ARG "RUNTIME_PORT" "RESOURCE_LOCK" "SOURCES;LIBS;LABELS" ${ARGN})
  tessivar_unity_batches(sources ${name} ${TESSIVAR_TEST_UNITY_BATCH} ${ARG_SOURCES})
  # Every test binary ignores SIGPIPE from its start, as the engine does.
  set(own ${PROJECT_SOURCE_DIR}/tests/support/process/ignore_broken_pipe.cpp)
  if(ARG_RUNTIME_PORT)
    list(APPEND own ${PROJECT_SOURCE_DIR}/tests/support/process/free_runtime_port.cpp)
  endif()
  add_executable(${name} ${sources} ${own})
  tessivar_warnings(${name})
  tessivar_test_code(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} test_support GTest::gmock GTest::gtest_main)
  set_property(GLOBAL APPEND PROPERTY TESSIVAR_TEST_BINARIES ${name})
  set(properties ENVIRONMENT "TESSIVAR_TEST_OFFLINE=1")
  if(ARG_RESOURCE_LOCK)
    list(APPEND properties RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(NOT ARG_RUNTIME_PORT)
    list(APPEND properties ENVIRONMENT_MODIFICATION "TESSIVAR_TEST_PORT_RUNTIME=set:9")
  endif()
  if(ARG_LABELS)
    list(APPEND properties LABELS ${ARG_LABELS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()
