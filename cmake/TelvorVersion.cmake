# Writes the version header of the daemon (run with cmake -P at every build, so
# that the commit is the one built, not the one configured):
#
#   cmake -DSOURCE_DIR=... -DVERSION=... -DOUTPUT=... -P cmake/TelvorVersion.cmake
#
# The text is the project version, followed in a build from git by what
# `git describe --always --dirty` says of the source tree (the short hash when
# there is no tag). A tree that is not a git work tree of its own (a tarball,
# even one unpacked inside another work tree) gives the project version alone.
# The header is rewritten only when its text changes, so builds stay incremental.
set(TELVOR_VERSION_TEXT "${VERSION}")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE topStatus ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(topStatus EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(topStatus EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" describe --always --dirty
                    OUTPUT_VARIABLE described RESULT_VARIABLE describeStatus ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(describeStatus EQUAL 0 AND described MATCHES "^[A-Za-z0-9._+-]+$")
      set(TELVOR_VERSION_TEXT "${VERSION} (git ${described})")
    endif()
  endif()
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/TelvorVersion.h.in" "${OUTPUT}" @ONLY)
