# Debian's hardening flags for the builds that are packaged (the presets default
# and armhf turn TELVOR_HARDENING on; the sanitizer and fuzz builds leave it off).
# The flags are the ones a Debian package of the same architecture is built with,
# asked of dpkg-buildflags with every hardening feature on:
#   _FORTIFY_SOURCE (checked string and memory calls), the strong stack protector,
#   format-string warnings as errors, RELRO and bind-now at link time;
#   PIE is the compiler's own default on Debian and is checked on the result.
# dpkg-buildflags also gives -g -O2 and a -ffile-prefix-map of the build folder:
# -O2 keeps _FORTIFY_SOURCE working whatever the build type says.
# scripts/package-check.sh reads the result back from the packaged binaries.
#
# The compile flags apply to the targets made after this file is included, until
# telvor_hardening_end(): the packaged code (the daemon, telvor-query and the
# libraries they link). The tests, benchmarks and fuzz targets come after it: their
# own sources are built as in every other build (the tests link the hardened
# libraries all the same). The link flags stay for every program.
macro(telvor_hardening_end)
  if(TELVOR_HARDENING)
    get_property(options DIRECTORY PROPERTY COMPILE_OPTIONS)
    list(REMOVE_ITEM options ${TELVOR_HARDENING_COMPILE_OPTIONS})
    set_property(DIRECTORY PROPERTY COMPILE_OPTIONS ${options})
  endif()
endmacro()

if(NOT TELVOR_HARDENING)
  return()
endif()
if(NOT TELVOR_SANITIZE STREQUAL "" OR TELVOR_BUILD_FUZZ)
  message(FATAL_ERROR "TELVOR_HARDENING is for the packaged builds, not with a sanitizer or the fuzz targets")
endif()
find_program(DPKG_BUILDFLAGS dpkg-buildflags REQUIRED)

# The unit's architecture when cross-building, else the build host's.
set(hardeningEnv DEB_BUILD_MAINT_OPTIONS=hardening=+all)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  list(APPEND hardeningEnv DEB_HOST_ARCH=armhf)
endif()

function(telvor_buildflags variable out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env ${hardeningEnv} ${DPKG_BUILDFLAGS} --get ${variable}
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                  OUTPUT_VARIABLE flags RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${variable} failed")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

telvor_buildflags(CPPFLAGS hardeningCppFlags)
telvor_buildflags(CXXFLAGS hardeningCxxFlags)
telvor_buildflags(CFLAGS hardeningCFlags)
telvor_buildflags(LDFLAGS hardeningLdFlags)
set(TELVOR_HARDENING_COMPILE_OPTIONS ${hardeningCppFlags})
foreach(flag IN LISTS hardeningCxxFlags)
  list(APPEND TELVOR_HARDENING_COMPILE_OPTIONS $<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
foreach(flag IN LISTS hardeningCFlags)
  list(APPEND TELVOR_HARDENING_COMPILE_OPTIONS $<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
add_compile_options(${TELVOR_HARDENING_COMPILE_OPTIONS})
add_link_options(${hardeningLdFlags})
message(STATUS "Hardening (dpkg-buildflags): ${hardeningCppFlags} ${hardeningCxxFlags} ${hardeningLdFlags}")
