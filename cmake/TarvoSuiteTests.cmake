# Registers a GoogleTest program's tests with CTest, run after the program is linked (it runs the
# program once, with --gtest_list_tests). By default one CTest entry per test suite runs the suite's
# tests in one process (--gtest_filter=<suite>.*): a sanitizer test program costs about half a second
# of CPU to start and end, more than most of its tests. With ONE_BY_ONE every test is an entry of its
# own, as for the end-to-end tests that each start servers and take tens of seconds.
#
#   cmake -D PROGRAM=<program> -D WORKING_DIR=<folder> -D CTEST_FILE=<file> -D TIMEOUT=<s a test>
#         -D DISCOVERY_TIMEOUT=<s> -D PROPERTIES=<list, ';' written as '|'> [-D ONE_BY_ONE=ON]
#         [-D LABELS=<the entries' labels, '|' between them>]
#         [-D ONE_BY_ONE_SUITES=<suites whose tests run one by one, '|' between them>]
#         [-D WATCHDOG=<test_watchdog.sh>] -P TarvoSuiteTests.cmake
#
# A suite's entry times out after TIMEOUT seconds, the time of one test, and more for each further
# test. A disabled test (DISABLED_ prefix) never runs in its suite's entry; it gets an entry of its own that
# CTest lists as disabled. An entry whose tests were all skipped reports as skipped (the test home's
# listener prints a line for it); one test skipped among passing ones leaves the entry passed.
# With WATCHDOG each entry runs under that script, which prints the stacks of the program's threads
# into the entry's output half a minute before its time-out (a third of the time for short ones).
cmake_minimum_required(VERSION 3.25)

foreach(_required PROGRAM WORKING_DIR CTEST_FILE TIMEOUT DISCOVERY_TIMEOUT)
  if(NOT DEFINED ${_required})
    message(FATAL_ERROR "TarvoSuiteTests.cmake: ${_required} is not set")
  endif()
endforeach()
string(REPLACE "|" ";" PROPERTIES "${PROPERTIES}")
string(REPLACE "|" ";" ONE_BY_ONE_SUITES "${ONE_BY_ONE_SUITES}")
# One argument whose ';' make it a list: LABELS takes several labels in one value.
string(REPLACE "|" ";" LABELS "${LABELS}")

execute_process(
  COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE _output
  ERROR_VARIABLE _errors
  RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${PROGRAM} failed (${_result}):\n${_output}${_errors}")
endif()

# Test and suite names are C++ identifiers with '/' and digits for parameters; the '#' comments of
# parameterised tests are dropped. Brackets or semicolons in a comment must not reach the list.
string(REGEX REPLACE "[][;]" "_" _output "${_output}")
string(REPLACE "\n" ";" _lines "${_output}")

set(_script "")
set(_suite "")

# _tarvo_add(<entry name> <filter> <timeout> <disabled>): appends one entry to _script
function(_tarvo_add name filter timeout disabled)
  set(_extra "")
  set(_props "")
  if(disabled)
    # never run by CTest; the option is there for whoever enables it
    set(_extra " --gtest_also_run_disabled_tests")
    set(_props " DISABLED TRUE")
  endif()
  set(_run "")
  if(WATCHDOG)
    if(timeout GREATER_EQUAL 90)
      math(EXPR _limit "${timeout} - 30")
    else()
      math(EXPR _limit "${timeout} * 2 / 3")
    endif()
    set(_run "[==[bash]==] [==[${WATCHDOG}]==] ${_limit} ")
  endif()
  string(APPEND _script "add_test([==[${name}]==] ${_run}[==[${PROGRAM}]==] [==[--gtest_filter=${filter}]==]${_extra})\n"
         "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==] "
         "TIMEOUT ${timeout} SKIP_REGULAR_EXPRESSION [==[test program: every test it ran was skipped]==]")
  foreach(_p IN LISTS PROPERTIES)
    string(APPEND _script " [==[${_p}]==]")
  endforeach()
  if(LABELS)
    string(APPEND _script " LABELS [==[${LABELS}]==]")
  endif()
  string(APPEND _script "${_props})\n")
  set(_script "${_script}" PARENT_SCOPE)
endfunction()

# The suites in the program's order, each with its tests.
set(_suites "")
set(_key 0)
foreach(_line IN LISTS _lines)
  if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(_suite "${CMAKE_MATCH_1}")
    math(EXPR _key "${_key} + 1")
    list(APPEND _suites "${_suite}")
    set(_tests_${_key} "")
  elseif(_line MATCHES "^  ([^ ]+)" AND NOT _suite STREQUAL "")
    list(APPEND _tests_${_key} "${CMAKE_MATCH_1}")
  endif()
endforeach()

# A suite's entry has the time of one test and half a minute more for each further test, at most
# 15 minutes: a loaded machine slows every test of a long suite.
set(_key 0)
foreach(_suite IN LISTS _suites)
  math(EXPR _key "${_key} + 1")
  set(_enabled 0)
  foreach(_test IN LISTS _tests_${_key})
    if(_suite MATCHES "^DISABLED_" OR _test MATCHES "^DISABLED_")
      _tarvo_add("${_suite}.${_test}" "${_suite}.${_test}" ${TIMEOUT} ON)
    elseif(ONE_BY_ONE OR _suite IN_LIST ONE_BY_ONE_SUITES)
      _tarvo_add("${_suite}.${_test}" "${_suite}.${_test}" ${TIMEOUT} OFF)
    else()
      math(EXPR _enabled "${_enabled} + 1")
    endif()
  endforeach()
  if(_enabled GREATER 0)
    math(EXPR _timeout "${TIMEOUT} + 30 * (${_enabled} - 1)")
    if(_timeout GREATER 900)
      set(_timeout 900)
    endif()
    if(_timeout LESS TIMEOUT)
      set(_timeout ${TIMEOUT})
    endif()
    _tarvo_add("${_suite}.*" "${_suite}.*" ${_timeout} OFF)
  endif()
endforeach()

file(WRITE "${CTEST_FILE}.new" "${_script}")
file(RENAME "${CTEST_FILE}.new" "${CTEST_FILE}")
