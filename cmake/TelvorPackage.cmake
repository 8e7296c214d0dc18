# Installation and the Debian package: the daemon in sbin (telvor-query installs
# itself in bin, query/CMakeLists.txt), commented sample settings, the manual pages
# and the package's own documents gzip'd as Debian wants them, and a service that
# starts the daemon in its working directory (where Telvor.ini and zqSvr.ini are).
# Included by the top CMakeLists.txt once every target exists.
set(TELVOR_WORKDIR "/NandFlash" CACHE STRING "The daemon's working directory on the unit")
set(TELVOR_SYSTEMD_DIR "lib/systemd/system" CACHE STRING "Where the service file goes (relative to the prefix)")
set(TELVOR_PACKAGE_RELEASE 1)
set(TELVOR_MAINTAINER "Telvor maintainers <maintainers@telvor.example>")

install(TARGETS telvor RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES packaging/Telvor.ini packaging/zqSvr.ini DESTINATION ${CMAKE_INSTALL_DATADIR}/telvor/examples)

# telvor_gzip(SOURCE DESTINATION [RENAME name]): SOURCE compressed at build time
# with gzip -9n (no name nor time stamp in the file, so the same tree gives the
# same bytes) and installed in DESTINATION as its name (or RENAME) with .gz.
set(TELVOR_GZIP_DIR ${CMAKE_BINARY_DIR}/gzipped)
function(telvor_gzip source destination)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "RENAME" "")
  get_filename_component(name ${source} NAME)
  if(arg_RENAME)
    set(name ${arg_RENAME})
  endif()
  set(output ${TELVOR_GZIP_DIR}/${destination}/${name}.gz)
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${TELVOR_GZIP_DIR}/${destination}
                     COMMAND sh -c "gzip -9n <\"$0\" >\"$1\"" ${CMAKE_SOURCE_DIR}/${source} ${output}
                     DEPENDS ${CMAKE_SOURCE_DIR}/${source} VERBATIM)
  set_property(GLOBAL APPEND PROPERTY TELVOR_GZIPPED ${output})
  install(FILES ${output} DESTINATION ${destination})
endfunction()

telvor_gzip(docs/man/telvor.8 ${CMAKE_INSTALL_MANDIR}/man8)
telvor_gzip(docs/man/Telvor.ini.5 ${CMAKE_INSTALL_MANDIR}/man5)
if(TARGET telvor-query)
  telvor_gzip(docs/man/telvor-query.1 ${CMAKE_INSTALL_MANDIR}/man1)
endif()
telvor_gzip(packaging/debian/changelog ${CMAKE_INSTALL_DOCDIR} RENAME changelog.Debian)
get_property(gzipped GLOBAL PROPERTY TELVOR_GZIPPED)
add_custom_target(gzipped_documents ALL DEPENDS ${gzipped})
install(FILES packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What lintian is told to pass over, each with its reason (the file's comments).
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
        RENAME telvor)

# The service file names the daemon by the prefix of the installation (cmake --install
# --prefix, or /usr in a package), so it is made when installing.
install(CODE "
  set(CMAKE_INSTALL_FULL_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
  set(TELVOR_WORKDIR \"${TELVOR_WORKDIR}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/telvor.service.in\" \"${CMAKE_BINARY_DIR}/telvor.service\" @ONLY)
")
install(FILES ${CMAKE_BINARY_DIR}/telvor.service DESTINATION ${TELVOR_SYSTEMD_DIR})

# The changelog's first entry is the package being made.
file(STRINGS packaging/debian/changelog changelogTop LIMIT_COUNT 1)
set(packageVersion "${PROJECT_VERSION}-${TELVOR_PACKAGE_RELEASE}")
if(NOT changelogTop MATCHES "^telvor \\(${packageVersion}\\) ")
  message(FATAL_ERROR "packaging/debian/changelog begins with '${changelogTop}', not the package ${packageVersion}")
endif()

# Debian package of the build (armhf when cross-built): cpack -G DEB in the build folder.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME telvor)
set(CPACK_PACKAGE_CONTACT "${TELVOR_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gateway daemon of a data-acquisition unit (Modbus, serial)")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
telvor runs the numbered channels of its settings file Telvor.ini, each on
its own TCP port: transparent serial bridges, Modbus TCP-to-RTU gateways to
the devices on a serial line, and a Modbus TCP data server that answers from
the unit's sensor databases and passes register writes and clock settings
on to the unit's main service.
.
The package holds the daemon, its service (enabled on installation, started
in /NandFlash), commented sample settings, manual pages, and telvor-query,
the technician's client of the data server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TELVOR_PACKAGE_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libmodbus5 (>= 3.1.6), libsqlite3-0 (>= 3.40), libsimpleini1 (>= 4.19), libstdc++6 (>= 12), libc6 (>= 2.36)")
# The maintainer scripts dh_installsystemd would write: enable and start on
# installation, stop on removal, forget the links on purge.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg names the build host's architecture; a cross-build names the unit's.
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE armhf)
endif()
include(CPack)
