# Install layout, SDK and service files.
#
# Under one prefix:
#   lib/qvserver/qvServer                 the core (it loads plugins/ beside itself
#   lib/qvserver/plugins/                 and keeps core.xml there)
#   lib/qvserver/examples/*.so            the sample modules, not loaded until copied
#                                         into plugins/
#   lib/qvserver/qvinspect, bin/qvinspect what the core would load, and why not (bin/ holds
#                                         a relative link; the tool finds plugins/ through it)
#   bin/qvserver-new-module               writes the project of a new module
#   include/qvserver/qvplugin.h           the plug-in header
#   include/qvserver/qvxml.h              the part of a core document after "<?xml ?>"
#   include/qvserver/qvframe.h, qvrecording.h  the camera modules' frame format and events
#   include/qvsample/video_frame.h        the samples' frame format
#   lib/cmake/qvServerPlugin/             find_package(qvServerPlugin)
#   lib/pkgconfig/qvserver-plugin.pc      pkg-config qvserver-plugin
#   lib/systemd/system/qvserver.service   the systemd unit (ExecStart names the prefix)
#   QV_STATE_DIR/, lib/qvserver/core.xml  only with QV_STATE_DIR: the directory that
#                                         holds core.xml, and a link to it
#   share/man/man8/qvServer.8             the manual page
#   share/man/man1/qvinspect.1            qvinspect's manual page
#   share/man/man1/qvserver-new-module.1  and qvserver-new-module's
#   share/doc/qvserver/                   the module author's guide and the samples' sources
include(CMakePackageConfigHelpers)

option(QV_DEBIAN_PACKAGE "Install for the Debian package (compressed manual page, copyright)" OFF)

set(QV_INSTALL_COREDIR "lib/qvserver" CACHE STRING "Core and its plugins/, relative to the prefix")
set(QV_INSTALL_INCLUDEDIR "include")
set(QV_INSTALL_CMAKEDIR "lib/cmake/qvServerPlugin")
# The pkg-config file names no architecture's files, and Debian keeps such
# files in share/pkgconfig, where cross builds find them too.
if(QV_DEBIAN_PACKAGE)
  set(QV_INSTALL_PCDIR "share/pkgconfig")
else()
  set(QV_INSTALL_PCDIR "lib/pkgconfig")
endif()
set(QV_INSTALL_UNITDIR "lib/systemd/system")
set(QV_INSTALL_MANDIR "share/man/man8")
set(QV_INSTALL_MAN1DIR "share/man/man1")
set(QV_INSTALL_BINDIR "bin")
set(QV_INSTALL_DOCDIR "share/doc/qvserver")

# The SDK files find the prefix relative to where they are installed, so an
# installed tree may be moved (and a package staging directory works).
file(RELATIVE_PATH QV_CMAKEDIR_TO_PREFIX /p/${QV_INSTALL_CMAKEDIR} /p)
file(RELATIVE_PATH QV_PCDIR_TO_PREFIX /p/${QV_INSTALL_PCDIR} /p)
# CMake ends a path of only ".." with a slash: the .pc file adds its own.
string(REGEX REPLACE "/$" "" QV_PCDIR_TO_PREFIX "${QV_PCDIR_TO_PREFIX}")

install(TARGETS qvServer RUNTIME DESTINATION ${QV_INSTALL_COREDIR})
# The loader refuses a world-writable plugins/ directory.
install(DIRECTORY DESTINATION ${QV_INSTALL_COREDIR}/plugins
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                              WORLD_READ WORLD_EXECUTE)
install(TARGETS ${QV_EXAMPLE_PLUGINS} LIBRARY DESTINATION ${QV_INSTALL_COREDIR}/examples)

install(FILES ${CMAKE_SOURCE_DIR}/plugin/qvplugin.h ${CMAKE_SOURCE_DIR}/plugin/qvxml.h
              ${CMAKE_SOURCE_DIR}/plugin/qvframe.h ${CMAKE_SOURCE_DIR}/plugin/qvrecording.h
        DESTINATION ${QV_INSTALL_INCLUDEDIR}/qvserver)
install(FILES ${CMAKE_SOURCE_DIR}/examples/include/qvsample/video_frame.h
        DESTINATION ${QV_INSTALL_INCLUDEDIR}/qvsample)

# qvinspect lives beside the core, whose plugins/ it inspects by default; the
# link in bin/ is relative, so the tree may be moved or staged for a package.
install(TARGETS qvinspect RUNTIME DESTINATION ${QV_INSTALL_COREDIR})
file(RELATIVE_PATH QV_BINDIR_TO_COREDIR /p/${QV_INSTALL_BINDIR} /p/${QV_INSTALL_COREDIR})
install(CODE "
  set(_qv_bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${_qv_bin}\")
  message(STATUS \"Installing: \${_qv_bin}/qvinspect -> ${QV_BINDIR_TO_COREDIR}/qvinspect\")
  file(CREATE_LINK \"${QV_BINDIR_TO_COREDIR}/qvinspect\" \"\${_qv_bin}/qvinspect\" SYMBOLIC)
")

# The skeleton of a new module: writes a project that builds against this SDK.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/new-module/qvserver-new-module
        DESTINATION ${QV_INSTALL_BINDIR})

configure_file(${CMAKE_SOURCE_DIR}/cmake/qvServerPluginConfig.cmake.in
               ${CMAKE_BINARY_DIR}/sdk/qvServerPluginConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/sdk/qvServerPluginConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion
                                 ARCH_INDEPENDENT)
install(FILES ${CMAKE_BINARY_DIR}/sdk/qvServerPluginConfig.cmake
              ${CMAKE_BINARY_DIR}/sdk/qvServerPluginConfigVersion.cmake
        DESTINATION ${QV_INSTALL_CMAKEDIR})
configure_file(${CMAKE_SOURCE_DIR}/cmake/qvserver-plugin.pc.in
               ${CMAKE_BINARY_DIR}/sdk/qvserver-plugin.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/sdk/qvserver-plugin.pc DESTINATION ${QV_INSTALL_PCDIR})

set(VERSION ${PROJECT_VERSION})
configure_file(${CMAKE_SOURCE_DIR}/packaging/qvServer.8 ${CMAKE_BINARY_DIR}/packaging/qvServer.8
               @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/tools/qvinspect/qvinspect.1
               ${CMAKE_BINARY_DIR}/packaging/qvinspect.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/tools/new-module/qvserver-new-module.1
               ${CMAKE_BINARY_DIR}/packaging/qvserver-new-module.1 @ONLY)
if(NOT QV_DEBIAN_PACKAGE)  # the package installs them compressed (cmake/package.cmake)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/qvServer.8 DESTINATION ${QV_INSTALL_MANDIR})
  install(FILES ${CMAKE_BINARY_DIR}/packaging/qvinspect.1
                ${CMAKE_BINARY_DIR}/packaging/qvserver-new-module.1 DESTINATION ${QV_INSTALL_MAN1DIR})
endif()

# Where the core's setting lives: beside the core, unless a state directory
# is given (the package: /var/lib/qvserver), with core.xml beside the core a
# symbolic link into it. The unit lets the service write only there.
set(QV_STATE_DIR "" CACHE PATH "Absolute directory for core.xml; empty: beside the core")

# The unit names the installed binary, so it is written at install time for
# the prefix actually installed to (cmake --install --prefix, or a package's),
# straight into its destination: two installs of one build tree into
# different prefixes at once share no file.
install(CODE "
  set(QV_UNIT_EXEC \"\${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_COREDIR}/qvServer\")
  set(QV_UNIT_STATE_DIR \"${QV_STATE_DIR}\")
  if(NOT QV_UNIT_STATE_DIR)
    set(QV_UNIT_STATE_DIR \"\${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_COREDIR}\")
  endif()
  set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_UNITDIR}/qvserver.service\")
  message(STATUS \"Installing: \${unit}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/qvserver.service.in\" \"\${unit}\" @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
")
if(QV_STATE_DIR)
  install(DIRECTORY DESTINATION ${QV_STATE_DIR})
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_COREDIR}/core.xml\")
    message(STATUS \"Installing: \${link} -> ${QV_STATE_DIR}/core.xml\")
    file(CREATE_LINK \"${QV_STATE_DIR}/core.xml\" \"\${link}\" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${link}\")
  ")
endif()

install(FILES ${CMAKE_SOURCE_DIR}/docs/writing-modules.md DESTINATION ${QV_INSTALL_DOCDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/examples/ DESTINATION ${QV_INSTALL_DOCDIR}/examples
        FILES_MATCHING PATTERN "*.c" PATTERN "*.h")

include(${CMAKE_SOURCE_DIR}/cmake/package.cmake)
