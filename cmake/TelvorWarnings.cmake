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
