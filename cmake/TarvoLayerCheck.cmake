# The check that every library links and includes only libraries below it (cmake/TarvoLayers.cmake
# holds the table; cmake/check_layers.py does the checking).
#
#   tarvo_layer(<name> [SIBLINGS] <library or glob>...)   the next layer up; with SIBLINGS no library
#                                                         of the layer may use another of it
#   tarvo_check_layers()                                  at the end of the top-level folder: fails
#                                                         the configure with every offending edge
#
# Each library of the tree must have a layer. The check runs at configure time over the libraries'
# direct links and the includes in their sources and headers; the test "layers_tree_holds" runs it
# again over the sources as they are, since an include added later does not configure anew.
set(TARVO_LAYER_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_layers.py)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

function(tarvo_layer name)
  set(_siblings -)
  set(_libraries ${ARGN})
  if(_libraries AND "${ARGV1}" STREQUAL "SIBLINGS")
    set(_siblings SIBLINGS)
    list(REMOVE_AT _libraries 0)
  endif()
  list(JOIN _libraries " " _libraries)
  set_property(GLOBAL APPEND_STRING PROPERTY TARVO_LAYER_TABLE "${name}\t${_siblings}\t${_libraries}\n")
endfunction()

function(_tarvo_layer_targets dir out)
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub ${_subdirs})
    _tarvo_layer_targets(${_sub} _more)
    list(APPEND _targets ${_more})
  endforeach()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# The names in a link or include list, without generator expressions other than the plain wrappers
# and without the markers of links made from another folder.
function(_tarvo_layer_items out)
  set(_items)
  foreach(_item ${ARGN})
    string(REGEX REPLACE "^\\$<(LINK_ONLY|BUILD_INTERFACE):(.*)>$" "\\2" _item "${_item}")
    if(_item MATCHES "^::@" OR _item MATCHES "\\$<")
      continue()
    endif()
    list(APPEND _items ${_item})
  endforeach()
  set(${out} ${_items} PARENT_SCOPE)
endfunction()

function(tarvo_check_layers)
  set(_dir ${CMAKE_BINARY_DIR}/layers)
  _tarvo_layer_targets(${CMAKE_SOURCE_DIR} _targets)
  set(_lines)
  foreach(_target ${_targets})
    get_target_property(_type ${_target} TYPE)
    if(NOT _type MATCHES "_LIBRARY$")
      continue()
    endif()
    get_target_property(_folder ${_target} SOURCE_DIR)
    set(_sources)
    set(_links)
    if(_type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_links ${_target} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(_links ${_target} LINK_LIBRARIES)
    endif()
    get_target_property(_sources ${_target} SOURCES)
    get_target_property(_includes ${_target} INTERFACE_INCLUDE_DIRECTORIES)
    foreach(_var _sources _links _includes)
      if(NOT ${_var})
        set(${_var})
      endif()
    endforeach()
    _tarvo_layer_items(_sources ${_sources})
    _tarvo_layer_items(_links ${_links})
    _tarvo_layer_items(_includes ${_includes})
    string(APPEND _lines "${_target}\t${_folder}\t${_sources}\t${_includes}\t${_links}\n")
  endforeach()
  get_property(_table GLOBAL PROPERTY TARVO_LAYER_TABLE)
  file(WRITE ${_dir}/table.txt "${_table}")
  file(WRITE ${_dir}/targets.txt "${_lines}")
  file(WRITE ${_dir}/source_root.txt "${CMAKE_SOURCE_DIR}/")
  execute_process(COMMAND ${Python3_EXECUTABLE} ${TARVO_LAYER_CHECK_SCRIPT} check ${_dir}
                  OUTPUT_VARIABLE _out ERROR_VARIABLE _err RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "The library layers do not hold (a library uses only libraries of the layers below its own):\n${_out}${_err}")
  endif()
endfunction()
