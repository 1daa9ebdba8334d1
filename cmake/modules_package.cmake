# The qvserver-modules Debian package: camera.so, archive.so and metrics.so in
# the core's plugins/, mqtt.so and web.so beside it in modules/, their configuration as conffiles in /etc/qvserver (the
# core's conf.d/ links there), the archive's root, and the frame and event
# headers of the SDK. The modules alone link FFmpeg, so only this package
# depends on its libraries (dpkg-shlibdeps finds them); the core's package
# stays without. Included by cmake/package.cmake before CPack: both
# packages come from one CPack run, the core's as the unnamed component.
if(QV_DEBIAN_PACKAGE)
  set(QVM_PACKAGE_DOCDIR share/doc/qvserver-modules)
  install(TARGETS camera archive metrics LIBRARY DESTINATION ${QV_INSTALL_COREDIR}/plugins
          COMPONENT modules)
  # mqtt.so needs a broker to talk to, web.so its users: they are shipped
  # beside plugins/ and enabled by a link once mqtt.conf names the broker or
  # web.conf the users.
  install(TARGETS mqtt web LIBRARY DESTINATION ${QV_INSTALL_COREDIR}/modules COMPONENT modules)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/modules/camera.conf
                ${CMAKE_SOURCE_DIR}/packaging/modules/archive.conf
                ${CMAKE_SOURCE_DIR}/conf.d/metrics.conf
                ${CMAKE_SOURCE_DIR}/conf.d/mqtt.conf
                ${CMAKE_SOURCE_DIR}/conf.d/web.conf
          DESTINATION /etc/qvserver COMPONENT modules)
  install(CODE "
    set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${QV_INSTALL_COREDIR}/conf.d\")
    message(STATUS \"Installing: \${link} -> /etc/qvserver\")
    file(CREATE_LINK /etc/qvserver \"\${link}\" SYMBOLIC)
  " COMPONENT modules)
  install(DIRECTORY DESTINATION ${QV_STATE_DIR}/recordings COMPONENT modules)
  install(FILES ${QV_PACKAGE_DOCS}/changelog.gz ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
          DESTINATION ${QVM_PACKAGE_DOCDIR} COMPONENT modules)

  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL Unspecified modules)
  set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME "qvserver")
  set(CPACK_DEBIAN_MODULES_PACKAGE_NAME "qvserver-modules")
  set(CPACK_DEBIAN_MODULES_PACKAGE_DEPENDS "qvserver (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_MODULES_PACKAGE_SECTION "video")
  # CPackDeb puts CPACK_PACKAGE_DESCRIPTION_SUMMARY before every package's
  # description, unless it is CMake's default: each package gets its whole
  # description, summary line first, instead.
  set(CPACK_DEBIAN_UNSPECIFIED_DESCRIPTION
      "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_DEBIAN_PACKAGE_DESCRIPTION}")
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  set(CPACK_DEBIAN_MODULES_DESCRIPTION
      "camera ingest and recording modules of qvServer\nCamera ingest (camera.so: RTSP, HTTP MJPEG, MPEG-TS and HLS, RTMP, files) and\nsegment recording to fragmented MP4 with retention (archive.so), on FFmpeg's\nlibraries, without decoding. Configured in /etc/qvserver/camera.conf and\narchive.conf; records to /var/lib/qvserver/recordings. Includes the frame and\nevent headers of the SDK for modules that read the cameras' frames.")
  set(CPACK_DEBIAN_MODULES_PACKAGE_CONTROL_EXTRA
      ${CMAKE_SOURCE_DIR}/packaging/modules/conffiles ${CMAKE_SOURCE_DIR}/packaging/modules/postinst)
endif()
