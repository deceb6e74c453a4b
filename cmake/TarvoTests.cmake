# One test program per *_test.cpp file: a test file that does not build holds back only itself, and each
# program builds at most one process object. Every program gets a settings folder of its own.
#
#   tarvo_add_tests(LABEL <label> DIR <dir> LIBS <libs...>)
function(tarvo_add_tests)
  cmake_parse_arguments(T "" "LABEL;DIR" "LIBS" ${ARGN})
  file(GLOB _tests CONFIGURE_DEPENDS ${T_DIR}/*_test.cpp)
  foreach(_src ${_tests})
    get_filename_component(_name ${_src} NAME_WE)
    set(_exe ${T_LABEL}_${_name})
    add_executable(${_exe} ${_src})
    target_link_libraries(${_exe} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
    set_target_properties(${_exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    set(_home ${CMAKE_BINARY_DIR}/testhome/${_exe})
    gtest_discover_tests(${_exe}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${T_LABEL} TIMEOUT 300
                 ENVIRONMENT "TARVO_HOME=${_home};TARVO_SETTINGS_DIR=${_home}/settings;ASAN_OPTIONS=detect_leaks=1:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:allow_user_segv_handler=1;UBSAN_OPTIONS=print_stacktrace=1")
  endforeach()
endfunction()
