# The unit tests of a folder share one test program, compiled in unity batches (the headers under
# test are parsed and their inline code generated once a batch instead of once a file), except the
# files that need a program of their own (see _tarvo_shared_tests): those, and the end-to-end tests, are
# one program per *_test.cpp file. Each program builds at most one process object, and every program
# gets a home folder (and with it a settings folder) of its own.
#
#   tarvo_add_tests(LABEL <label> DIR <dir> LIBS <libs...> [TEST_LABEL <ctest label>] [COST <n>]
#                   [ONE_BY_ONE] [SEPARATE] [END_TO_END [UNDER_SANITIZERS <programs...>]])
#
# LABEL names the programs: <label>_tests for the shared one, <label>_<file> for a file's own.
# TEST_LABEL, when given, is their CTest label instead (two folders whose
# tests share one label). COST marks tests that take tens of seconds (servers, SIP timers): a clean
# build's CTest has no times of earlier runs and starts them first, so that none of them is left to
# run alone at the end of a parallel run. CTest runs each test suite in one process (see
# tarvo_register_tests); ONE_BY_ONE gives every test a process of its own. SEPARATE gives every file
# a program of its own (a folder whose CMake code sets up its programs by names it builds).
# The helpers beside a folder's tests (its *.h files) are the target <label>_test_support: tests of
# another folder link it to include them by name.
# END_TO_END programs start the real programs of the tree: the optimised tree, what users run, builds
# and registers them also without the unit tests. The sanitizer tree builds only those named in
# UNDER_SANITIZERS (file names without .cpp: bad input and floods, where the sanitizers watch the
# running server), labelled "sanitizer" as well; TARVO_SANITIZER_E2E=ON builds them all there too.
option(TARVO_SHARED_TEST_PROGRAMS "Link a folder's unit tests into one program, compiled in unity batches" ON)

# The sanitizer options and the per-process home: an object library, so its objects are linked whole
# (nothing references them) and compiled once for all programs.
add_library(tarvo_test_home OBJECT ${CMAKE_CURRENT_LIST_DIR}/TestSupport.cpp)
target_link_libraries(tarvo_test_home PRIVATE GTest::gtest)

# Every test program parses the same GoogleTest and standard headers: precompile them once per build
# and let each program reuse them. A reusing target must compile with the same options as this one,
# hence the same position-independent mode as an executable and the same test options.
set(TARVO_TEST_COMPILE_OPTIONS)
if(TARVO_SANITIZE)
  # Test bodies are assertion macros; optimising them under both sanitizers cost three times the
  # compile time and found nothing the optimised configuration does not run anyway. The undefined-
  # behaviour checks stay on the code under test; in the test bodies they cost a quarter of the
  # compile time. Address checks stay everywhere.
  list(APPEND TARVO_TEST_COMPILE_OPTIONS -O0 -fno-sanitize=undefined)
else()
  # The test bodies drive the optimised code under test; optimising them too would double their
  # compile time (the end-to-end programs' bodies are the larger part of the optimised tree's tests).
  # GCC 12 at -O2 reports string concatenations in test bodies as out of bounds (a known false
  # positive of its std::string inlining), which an -O2 build of them by hand would meet.
  list(APPEND TARVO_TEST_COMPILE_OPTIONS -O0 -Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread)
endif()
# Without the unit tests (the optimised CI pass) nothing reuses it unless a test program is named.
set(_pch_exclude)
if(NOT TARVO_UNIT_TESTS)
  set(_pch_exclude EXCLUDE_FROM_ALL)
endif()
add_library(tarvo_test_pch OBJECT ${_pch_exclude} ${CMAKE_CURRENT_LIST_DIR}/TestPch.cpp)
set_target_properties(tarvo_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF UNITY_BUILD OFF)
target_compile_options(tarvo_test_pch PRIVATE -fPIE ${TARVO_TEST_COMPILE_OPTIONS})
target_link_libraries(tarvo_test_pch PRIVATE GTest::gtest GTest::gmock)
target_precompile_headers(tarvo_test_pch PRIVATE
  <gtest/gtest.h> <gmock/gmock.h>
  <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <filesystem> <fstream>
  <functional> <map> <memory> <mutex> <set> <sstream> <string> <thread> <vector>)

# CTest starts every test in a process of its own, some three thousand of them. A position-
# independent test program makes the dynamic loader apply over a million relocations at each start
# (the sanitizer's instrumented code and the libraries' tables), and those pages are copied first:
# linked at a fixed address, a sanitizer test program starts in about half the CPU time and is a
# quarter smaller on disk. The objects stay position-independent (the libraries are shared with the
# programs); only the executable is fixed. The programs the server ships stay position-independent,
# and so do the test programs under ThreadSanitizer, whose memory layout is made for them.
set(TARVO_TEST_LINK_OPTIONS)
if(NOT TARVO_TSAN)
  set(TARVO_TEST_LINK_OPTIONS -no-pie)
endif()

# tarvo_register_tests(<program> [ONE_BY_ONE] [LABELS <labels...>] PROPERTIES <CTest properties...>)
# Lists the program's tests once after each link (as GoogleTest's own discovery does) and registers
# one CTest entry per test suite, named "<suite>.*", that runs the suite in one process: a sanitizer
# test program spends about half a second of CPU starting and ending, more than most tests take, and
# per test that was the larger part of a CI run's testing time. GoogleTest names each failing test
# inside the entry's output; `ctest --rerun-failed` reruns the suite. ONE_BY_ONE registers every test
# apart, for programs whose tests each start servers and take tens of seconds; the program's property
# TARVO_ONE_BY_ONE_SUITES does so for the suites it names, whose tests rely on a process of their own
# (process-wide state that one test leaves set up for the next); the program's property
# TARVO_WHOLE_SUITES runs its suites whole even so (end-to-end suites that share one server a suite).
# A test has 300 s, as before; a
# suite's entry half a minute more for each further test (a loaded machine slows them all), at most
# 15 minutes.
set(TARVO_SUITE_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/TarvoSuiteTests.cmake)
# Prints a hung entry's thread stacks into its output before CTest's time-out ends it.
set(TARVO_TEST_WATCHDOG ${CMAKE_CURRENT_LIST_DIR}/test_watchdog.sh)
function(tarvo_register_tests program)
  cmake_parse_arguments(R "ONE_BY_ONE" "" "PROPERTIES;LABELS" ${ARGN})
  set(_ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${program}_suites.cmake)
  set(_include_file ${CMAKE_CURRENT_BINARY_DIR}/${program}_include.cmake)
  string(REPLACE ";" "|" _properties "${R_PROPERTIES}")
  string(REPLACE ";" "|" _labels "${R_LABELS}")
  add_custom_command(TARGET ${program} POST_BUILD
    BYPRODUCTS ${_ctest_file}
    COMMAND ${CMAKE_COMMAND} -D PROGRAM=$<TARGET_FILE:${program}> -D WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -D CTEST_FILE=${_ctest_file} -D TIMEOUT=300 -D DISCOVERY_TIMEOUT=60
            "-D ONE_BY_ONE=$<IF:$<BOOL:$<TARGET_PROPERTY:${program},TARVO_WHOLE_SUITES>>,OFF,${R_ONE_BY_ONE}>"
            "-D ONE_BY_ONE_SUITES=$<JOIN:$<TARGET_PROPERTY:${program},TARVO_ONE_BY_ONE_SUITES>,|>"
            "-D PROPERTIES=${_properties}" "-D LABELS=${_labels}" -D WATCHDOG=${TARVO_TEST_WATCHDOG}
            -P ${TARVO_SUITE_TESTS_SCRIPT}
    VERBATIM)
  file(WRITE ${_include_file}
    "if(EXISTS [==[${_ctest_file}]==])\n"
    "  include([==[${_ctest_file}]==])\n"
    "else()\n"
    "  add_test([==[${program}_NOT_BUILT]==] [==[${program}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include_file})
endfunction()

# _tarvo_environment_headers(<out>): the names of the tests' helper headers that register a
# GoogleTest environment, or include one that does (computed once a configure).
function(_tarvo_environment_headers out)
  get_property(_known GLOBAL PROPERTY _TARVO_ENVIRONMENT_HEADERS SET)
  if(_known)
    get_property(_names GLOBAL PROPERTY _TARVO_ENVIRONMENT_HEADERS)
    set(${out} ${_names} PARENT_SCOPE)
    return()
  endif()
  file(GLOB_RECURSE _headers ${CMAKE_SOURCE_DIR}/*/tests/*.h)
  set(_names)
  set(_rest)
  foreach(_header ${_headers})
    file(READ ${_header} _text)
    get_filename_component(_name ${_header} NAME)
    if(_text MATCHES "AddGlobalTestEnvironment|InitGoogleTest")
      list(APPEND _names ${_name})
    else()
      list(APPEND _rest ${_header})
    endif()
  endforeach()
  set(_grown ON)
  while(_grown)
    set(_grown OFF)
    set(_still)
    foreach(_header ${_rest})
      _tarvo_quoted_includes(_included ${_header})
      set(_marked OFF)
      foreach(_one ${_included})
        if(_one IN_LIST _names)
          set(_marked ON)
        endif()
      endforeach()
      if(_marked)
        get_filename_component(_name ${_header} NAME)
        list(APPEND _names ${_name})
        set(_grown ON)
      else()
        list(APPEND _still ${_header})
      endif()
    endforeach()
    set(_rest ${_still})
  endwhile()
  set_property(GLOBAL PROPERTY _TARVO_ENVIRONMENT_HEADERS ${_names})
  set(${out} ${_names} PARENT_SCOPE)
endfunction()

# _tarvo_quoted_includes(<out> <file>): the file names (without folders) of the file's #include "..."
function(_tarvo_quoted_includes out file)
  file(STRINGS ${file} _lines REGEX "^#include \"")
  set(_names)
  foreach(_line ${_lines})
    string(REGEX REPLACE "^#include \"([^\"]*/)?([^\"/]+)\".*" "\\2" _name "${_line}")
    list(APPEND _names ${_name})
  endforeach()
  set(${out} ${_names} PARENT_SCOPE)
endfunction()

# _tarvo_test_file(<alone var> <suites var> <source> <program name> <folder's CMake text>): the test
# suites the file defines, and whether it needs a program of its own whatever its suites: when the
# folder's CMake code names its program (definitions, libraries linked whole, dependencies, suites run
# one by one: settings for that program alone), or when it registers a GoogleTest environment (itself
# or through a helper header) or has a main of its own (process-wide set-up that would reach every
# suite of a shared program).
function(_tarvo_test_file alone_var suites_var src exe listing)
  file(READ ${src} _text)
  string(REGEX MATCHALL "(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([ \n]*[A-Za-z0-9_]+" _uses "${_text}")
  set(_suites)
  foreach(_use ${_uses})
    string(REGEX REPLACE "^[A-Z_]+\\([ \n]*" "" _suite "${_use}")
    list(APPEND _suites ${_suite})
  endforeach()
  list(REMOVE_DUPLICATES _suites)
  set(${suites_var} ${_suites} PARENT_SCOPE)
  set(_alone OFF)
  string(FIND "${listing}" "${exe}" _named)
  if(NOT _named EQUAL -1 OR _text MATCHES "AddGlobalTestEnvironment|InitGoogleTest|int main\\(")
    set(_alone ON)
  endif()
  _tarvo_environment_headers(_environments)
  _tarvo_quoted_includes(_included ${src})
  foreach(_one ${_included})
    if(_one IN_LIST _environments)
      set(_alone ON)
    endif()
  endforeach()
  set(${alone_var} ${_alone} PARENT_SCOPE)
endfunction()

# _tarvo_shared_tests(<out> <label> <folder's CMake text> <sources...>): the files that share the
# folder's program. Besides those _tarvo_test_file keeps apart, a file whose test suite has the name of
# a suite in another of the folder's files keeps a program of its own: shared, the two files' tests
# would run in one CTest entry, or GoogleTest would stop at their two fixtures.
function(_tarvo_shared_tests out label listing)
  set(_candidates)
  set(_all_suites)
  foreach(_src ${ARGN})
    get_filename_component(_name ${_src} NAME_WE)
    _tarvo_test_file(_alone _suites ${_src} ${label}_${_name} "${listing}")
    string(MAKE_C_IDENTIFIER "${_name}" _key)
    set(_suites_${_key} ${_suites})
    list(APPEND _all_suites ${_suites})
    if(NOT _alone)
      list(APPEND _candidates ${_src})
    endif()
  endforeach()
  set(_shared)
  foreach(_src ${_candidates})
    get_filename_component(_name ${_src} NAME_WE)
    string(MAKE_C_IDENTIFIER "${_name}" _key)
    set(_clash OFF)
    foreach(_suite ${_suites_${_key}})
      set(_count 0)
      foreach(_other ${_all_suites})
        if(_other STREQUAL _suite)
          math(EXPR _count "${_count} + 1")
        endif()
      endforeach()
      if(_count GREATER 1)
        set(_clash ON)
      endif()
    endforeach()
    if(NOT _clash)
      list(APPEND _shared ${_src})
    endif()
  endforeach()
  list(LENGTH _shared _n)
  if(_n LESS 2)
    set(_shared)
  endif()
  set(${out} ${_shared} PARENT_SCOPE)
endfunction()

function(tarvo_add_tests)
  cmake_parse_arguments(T "ONE_BY_ONE;END_TO_END;SEPARATE" "LABEL;DIR;TEST_LABEL;COST" "LIBS;UNDER_SANITIZERS" ${ARGN})
  set(_cost)
  if(T_COST)
    set(_cost COST ${T_COST})
  endif()
  set(_one_by_one)
  if(T_ONE_BY_ONE)
    set(_one_by_one ONE_BY_ONE)
  endif()
  if(NOT T_TEST_LABEL)
    set(T_TEST_LABEL ${T_LABEL})
  endif()
  set(_support ${T_LABEL}_test_support)
  add_library(${_support} INTERFACE)
  target_include_directories(${_support} INTERFACE ${T_DIR})
  target_link_libraries(${_support} INTERFACE ${T_LIBS} GTest::gtest GTest::gmock)

  # A program that is not built (no unit tests, or an end-to-end program the tree leaves out) stays
  # defined, since other folders add to it, but is built only when named and is not registered.
  file(GLOB _tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  set(_shared)
  if(TARVO_SHARED_TEST_PROGRAMS AND NOT T_END_TO_END AND NOT T_SEPARATE)
    file(READ ${CMAKE_CURRENT_LIST_FILE} _listing)
    _tarvo_shared_tests(_shared ${T_LABEL} "${_listing}" ${_tests})
  endif()
  set(_programs)
  foreach(_src ${_tests})
    if(NOT _src IN_LIST _shared)
      get_filename_component(_name ${_src} NAME_WE)
      list(APPEND _programs ${T_LABEL}_${_name}=${_src})
    endif()
  endforeach()
  if(_shared)
    string(REPLACE ";" "," _shared_list "${_shared}")
    list(APPEND _programs "${T_LABEL}_tests=${_shared_list}")
  endif()
  set(_names)
  foreach(_program ${_programs})
    string(REGEX REPLACE "=.*" "" _exe "${_program}")
    list(APPEND _names ${_exe})
    string(REGEX REPLACE "^[^=]*=" "" _src "${_program}")
    string(REPLACE "," ";" _src "${_src}")
    list(GET _src 0 _first)
    get_filename_component(_name ${_first} NAME_WE)
    set(_built ${TARVO_UNIT_TESTS})
    set(_labels ${T_TEST_LABEL})
    if(T_END_TO_END)
      set(_built ON)
      if(_name IN_LIST T_UNDER_SANITIZERS)
        list(APPEND _labels sanitizer)
      elseif(TARVO_SANITIZE AND NOT TARVO_SANITIZER_E2E)
        set(_built OFF)
      endif()
    endif()
    set(_exclude)
    if(NOT _built)
      set(_exclude EXCLUDE_FROM_ALL)
    endif()
    add_executable(${_exe} ${_exclude} ${_src})
    target_link_libraries(${_exe} PRIVATE tarvo_test_home ${_support} GTest::gtest_main)
    target_compile_options(${_exe} PRIVATE ${TARVO_TEST_COMPILE_OPTIONS})
    target_precompile_headers(${_exe} REUSE_FROM tarvo_test_pch)
    target_link_options(${_exe} PRIVATE ${TARVO_TEST_LINK_OPTIONS})
    # Data files beside the tests; __FILE__ is no guide, ccache may make it relative.
    target_compile_definitions(${_exe} PRIVATE TARVO_TEST_SOURCE_DIR="${T_DIR}")
    set_target_properties(${_exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests UNITY_BUILD OFF)
    if(_shared AND _exe STREQUAL "${T_LABEL}_tests" AND CMAKE_UNITY_BUILD)
      set_target_properties(${_exe} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      # A fixture in a file's unnamed namespace is the base of its tests' classes; in a batch the file
      # is an included one, for which GCC warns about that (it would be a fault in a header).
      target_compile_options(${_exe} PRIVATE -Wno-subobject-linkage)
    endif()
    if(NOT _built)
      continue()
    endif()
    set(_home ${CMAKE_BINARY_DIR}/testhome/${_exe})
    tarvo_register_tests(${_exe} ${_one_by_one} LABELS ${_labels} PROPERTIES ENVIRONMENT "TARVO_TEST_HOME=${_home}" ${_cost})
  endforeach()
  set_property(GLOBAL PROPERTY TARVO_TEST_PROGRAMS_${T_LABEL} ${_names})
endfunction()

# tarvo_test_programs(<out> <label>): the test programs tarvo_add_tests made for the label.
function(tarvo_test_programs out label)
  get_property(_names GLOBAL PROPERTY TARVO_TEST_PROGRAMS_${label})
  set(${out} ${_names} PARENT_SCOPE)
endfunction()

# The per-process home seen from outside: a test program run by hand and under CTest.
add_executable(testsupport_home_test ${CMAKE_CURRENT_LIST_DIR}/test_home_test.cpp)
target_link_libraries(testsupport_home_test PRIVATE tarvo_test_home velklib GTest::gtest_main)
target_link_options(testsupport_home_test PRIVATE ${TARVO_TEST_LINK_OPTIONS})
set_target_properties(testsupport_home_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
add_test(NAME TestHome.OwnHomeNeverTheGivenOneAndGoneWhenPassed
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_home_test.sh $<TARGET_FILE:testsupport_home_test>)
set_tests_properties(TestHome.OwnHomeNeverTheGivenOneAndGoneWhenPassed PROPERTIES LABELS testsupport TIMEOUT 60)
# The registration of suites, on the same program, and the CI log's summary of failed entries.
add_test(NAME TestHome.SuitesRegisterAndFailuresAreNamed
         COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/suite_tests_test.sh ${CMAKE_SOURCE_DIR} $<TARGET_FILE:testsupport_home_test>)
set_tests_properties(TestHome.SuitesRegisterAndFailuresAreNamed PROPERTIES LABELS testsupport TIMEOUT 60)
