# One test program per *_test.cpp file: a test file that does not build holds back only itself, and each
# program builds at most one process object. Every program gets a home folder
# (and with it a settings folder) of its own.
#
#   tarvo_add_tests(LABEL <label> DIR <dir> LIBS <libs...>)
function(tarvo_add_tests)
  cmake_parse_arguments(T "" "LABEL;DIR" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    set(_exe ${T_LABEL}_${_name})
    add_executable(${_exe} ${_src} ${CMAKE_SOURCE_DIR}/cmake/TestSupport.cpp)
    target_link_libraries(${_exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${_exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set(_home ${CMAKE_BINARY_DIR}/testhome/${_exe})
    # One value only: gtest_discover_tests flattens list-valued properties. TestSupport.cpp makes a
    # home folder per process below it and compiles in the sanitizer options.
    gtest_discover_tests(${_exe}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${T_LABEL} TIMEOUT 300 ENVIRONMENT "TARVO_TEST_HOME=${_home}")
  endforeach()
endfunction()
