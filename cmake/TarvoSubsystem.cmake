# A subsystem library registers its start-up hooks from a static object that nothing else refers to.
# Linked the plain static way, the linker leaves that object file out and the server starts without
# the subsystem, so programs link subsystem libraries whole: every object file of the library goes
# into the program as if it were one of its own sources. The library is also linked the usual way for
# its dependencies; the archive then adds nothing twice, since its symbols are already defined.
#
#   tarvo_add_subsystem(<library>)           declares a subsystem of the server; the server links it
#                                            whole, also when it is declared after the server
#   tarvo_link_whole(<program> <library>...) links the libraries whole into a program
#   tarvo_link_subsystems(<program>)         links every declared subsystem whole into the program

function(tarvo_link_whole program)
  foreach(_lib ${ARGN})
    target_sources(${program} PRIVATE $<TARGET_OBJECTS:${_lib}>)
    target_link_libraries(${program} PRIVATE ${_lib})
  endforeach()
endfunction()

function(tarvo_add_subsystem library)
  set_property(GLOBAL APPEND PROPERTY TARVO_SUBSYSTEMS ${library})
endfunction()

function(_tarvo_link_declared_subsystems program)
  get_property(_subsystems GLOBAL PROPERTY TARVO_SUBSYSTEMS)
  tarvo_link_whole(${program} ${_subsystems})
endfunction()

# The folders are added in any order: the link is made at the end of the top-level folder, when every
# subsystem has declared itself.
# A deferred call reads its arguments when it runs, so the program's name is written into the call now.
function(tarvo_link_subsystems program)
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL _tarvo_link_declared_subsystems [[${program}]])")
endfunction()
