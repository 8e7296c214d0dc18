# telvor_warnings(<target>...): our own code builds without warnings; every warning
# is an error. Set on each of our targets, never globally, so that nothing else
# built alongside (a library's sources, a tool's generated code) inherits it.
# Calling it twice for a target does no harm.
function(telvor_warnings)
  foreach(target IN LISTS ARGN)
    get_target_property(done ${target} TELVOR_WARNINGS)
    if(done)
      continue()
    endif()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
    set_target_properties(${target} PROPERTIES TELVOR_WARNINGS ON)
  endforeach()
endfunction()

# telvor_warnings_in(<directory>): the same for every target the directory made
# that has not had it yet.
function(telvor_warnings_in dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(kind ${target} TYPE)
    if(kind MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      telvor_warnings(${target})
    endif()
  endforeach()
endfunction()
