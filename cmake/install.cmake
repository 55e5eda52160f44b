# What `cmake --install` puts under its prefix, and the Debian package that
# `cpack -G DEB` makes of it (in the build folder):
#
#   bin/objpatcher                                the tool
#   sbin/objpatcher-service                       the service (a daemon: sbin, section 8)
#   share/man/man1/objpatcher.1.gz                the manual pages, gzipped by the build
#   share/man/man8/objpatcher-service.8.gz        from docs/man/
#   lib/systemd/system/objpatcher-service.service the unit, ExecStart= under this prefix
#   share/doc/objpatcher/README.md, docs/         the README and the reference of docs/
#   share/doc/objpatcher/examples/                the POR inputs of examples/ and a users file
#
# The programs read nothing else at run time: there is no translated
# catalogue to install (RESOURCEAPI_ROOT names one, when the user has made it).
# The package adds the system account objpatcher and /etc/objpatcher in its
# maintainer scripts (packaging/postinst); the store's folder
# /var/lib/objpatcher is made by systemd (StateDirectory=).

include(GNUInstallDirs)

if(TARGET objpatcher AND TARGET objpatcher-service)
  install(TARGETS objpatcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(TARGETS objpatcher-service RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
endif()

# The manual pages, gzipped (-n: no name or time inside, so that the same
# page gives the same bytes).
find_program(OBJPATCHER_GZIP gzip REQUIRED)
set(man_pages objpatcher.1 objpatcher-service.8)
set(man_outputs "")
foreach(page ${man_pages})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  set(output ${PROJECT_BINARY_DIR}/man/${page}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${OBJPATCHER_GZIP} -9nc ${PROJECT_SOURCE_DIR}/docs/man/${page} > ${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}
    COMMENT "Compressing the manual page ${page}"
    VERBATIM)
  list(APPEND man_outputs ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${man_outputs})

# The unit names the service by its installed path, which is known only when
# installing (`--prefix` may change it): made then, from its template.
install(CODE "
  set(unit_folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/objpatcher-service.service.in\" unit)
  string(REPLACE \"@SBINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\" unit \"\${unit}\")
  message(STATUS \"Installing: \${unit_folder}/objpatcher-service.service\")
  file(MAKE_DIRECTORY \"\${unit_folder}\")
  file(WRITE \"\${unit_folder}/objpatcher-service.service\" \"\${unit}\")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit_folder}/objpatcher-service.service\")
")

# The README and the reference beside it, their relative links kept.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
file(GLOB reference ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${reference} DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

file(GLOB example_inputs ${PROJECT_SOURCE_DIR}/examples/*.por)
install(FILES ${example_inputs} ${PROJECT_SOURCE_DIR}/examples/users.txt.example
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

# The Debian package. Its run-time dependencies are those of the programs'
# shared libraries, found by dpkg-shlibdeps (dpkg-dev), plus adduser for the
# account the maintainer scripts make.
set(CPACK_PACKAGE_NAME objpatcher)
set(CPACK_PACKAGE_VERSION 1.0.0)
set(CPACK_PACKAGE_CONTACT "objpatcher maintainers <objpatcher@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "writes object changes into the store of a DML service, and that service")
set(CPACK_PACKAGE_DESCRIPTION
    "objpatcher creates, updates and deletes objects, described in the POR text notation,\n\
in the object store of a service. objpatcher-service is that service: it serves an\n\
SQLite object store to the users of a users file over TCP, run by systemd as its own\n\
system account.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "systemd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/prerm
    ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_GENERATOR DEB)
include(CPack)
