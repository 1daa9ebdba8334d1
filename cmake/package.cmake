# The Debian package, built by CPack (scripts/package, which configures with
# -DCMAKE_INSTALL_PREFIX=/usr -DQV_DEBIAN_PACKAGE=ON -DQV_STATE_DIR=/var/lib/qvserver
# and Debian's hardening build flags), so that the unit names
# /usr/lib/qvserver/qvServer and the setting lives in /var/lib/qvserver.
set(QV_PACKAGE_CONTACT "qvServer maintainers <maintainers@qvserver.example.org>"
    CACHE STRING "The package's Maintainer field")

if(QV_DEBIAN_PACKAGE)
  # Debian policy: the manual page and the changelog compressed with gzip -9n
  # (no name or time stamp, so the package is reproducible), and a copyright
  # file in the package's documentation directory.
  find_program(GZIP gzip REQUIRED)
  set(QV_PACKAGE_DOCS ${CMAKE_BINARY_DIR}/packaging/docs)
  add_custom_command(
    OUTPUT ${QV_PACKAGE_DOCS}/qvServer.8.gz ${QV_PACKAGE_DOCS}/qvinspect.1.gz
           ${QV_PACKAGE_DOCS}/qvserver-new-module.1.gz ${QV_PACKAGE_DOCS}/changelog.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_PACKAGE_DOCS}
    COMMAND ${GZIP} -9nc ${CMAKE_BINARY_DIR}/packaging/qvServer.8 > ${QV_PACKAGE_DOCS}/qvServer.8.gz
    COMMAND ${GZIP} -9nc ${CMAKE_BINARY_DIR}/packaging/qvinspect.1 >
            ${QV_PACKAGE_DOCS}/qvinspect.1.gz
    COMMAND ${GZIP} -9nc ${CMAKE_BINARY_DIR}/packaging/qvserver-new-module.1 >
            ${QV_PACKAGE_DOCS}/qvserver-new-module.1.gz
    COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/debian/changelog >
            ${QV_PACKAGE_DOCS}/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/qvServer.8 ${CMAKE_BINARY_DIR}/packaging/qvinspect.1
            ${CMAKE_BINARY_DIR}/packaging/qvserver-new-module.1
            ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
    VERBATIM)
  add_custom_target(qvserver_package_docs ALL DEPENDS ${QV_PACKAGE_DOCS}/qvServer.8.gz
                                                      ${QV_PACKAGE_DOCS}/qvinspect.1.gz
                                                      ${QV_PACKAGE_DOCS}/qvserver-new-module.1.gz
                                                      ${QV_PACKAGE_DOCS}/changelog.gz)
  install(FILES ${QV_PACKAGE_DOCS}/qvServer.8.gz DESTINATION ${QV_INSTALL_MANDIR})
  install(FILES ${QV_PACKAGE_DOCS}/qvinspect.1.gz ${QV_PACKAGE_DOCS}/qvserver-new-module.1.gz
          DESTINATION ${QV_INSTALL_MAN1DIR})
  install(FILES ${QV_PACKAGE_DOCS}/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
          DESTINATION ${QV_INSTALL_DOCDIR})
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "qvserver")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qvServer")
set(CPACK_PACKAGE_CONTACT ${QV_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "core process of the qvServer video-recording server")
# Extended description lines stay within 80 columns.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The core loads plug-in modules from /usr/lib/qvserver/plugins, drives them\nthrough their life and carries events between them. Includes the plug-in SDK\n(header, CMake package, pkg-config file), sample modules, a systemd unit and\nthe manual page.")
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Debian policy: no debugging symbols in the installed binaries.
set(CPACK_STRIP_FILES ON)
# Files land under /usr with DESTDIR, so install-time paths (the unit's
# ExecStart) name the real prefix, not the staging directory.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
