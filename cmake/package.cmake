# The Debian package, built by CPack (scripts/package). Configure with
# -DCMAKE_INSTALL_PREFIX=/usr so that the unit names /usr/lib/qvserver/qvServer.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "qvserver")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "qvServer")
set(CPACK_PACKAGE_CONTACT "qvServer maintainers <qvserver@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "core process of the qvServer video-recording server")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "The core loads plug-in modules from /usr/lib/qvserver/plugins, drives them through\ntheir life and carries events between them. Includes the plug-in SDK (header,\nCMake package, pkg-config file), sample modules, a systemd unit and the manual page.")
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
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
