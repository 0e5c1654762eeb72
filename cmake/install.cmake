# Installation and the Debian package.
#
# `cmake --install build` lays out the install root (/opt/velzark/<version>:
# bin, data, var) and the system files (the service unit, the documents).
# The component "runtime" is the install root without the desktop program:
# the daemon, the service, velzarkctl and libzark.so, which is what a test
# namespace or the demonstration builds and installs into its own /opt. The
# component "desktop" adds velzark_ui with its images and texts; "system" the
# service unit and the documents. The package carries all three.
#
#   cpack --config build/CPackConfig.cmake     -> velzark_<version>_<arch>.deb

set(VELZARK_UNIT_DIR "/lib/systemd/system" CACHE PATH "Where the service unit goes")
set(VELZARK_DOC_DIR "/usr/share/doc/velzark" CACHE PATH "Where the documents go")

install(TARGETS velzark velzark_srv velzarkctl RUNTIME DESTINATION ${VELZARK_ROOT}/bin
        COMPONENT runtime)
install(TARGETS libzark LIBRARY DESTINATION ${VELZARK_ROOT}/bin NAMELINK_SKIP COMPONENT runtime)
install(TARGETS velzark_ui RUNTIME DESTINATION ${VELZARK_ROOT}/bin COMPONENT desktop)
install(DIRECTORY DESTINATION ${VELZARK_ROOT}/data COMPONENT runtime)
install(DIRECTORY DESTINATION ${VELZARK_ROOT}/var COMPONENT runtime)

configure_file(${CMAKE_SOURCE_DIR}/packaging/systemd/velzark-srv@.service
               ${CMAKE_BINARY_DIR}/packaging/velzark-srv@.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/velzark-srv@.service
        DESTINATION ${VELZARK_UNIT_DIR} COMPONENT system)

# Debian wants the change log compressed, reproducibly.
set(velzark_changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${velzark_changelog}
  COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/debian/changelog > ${velzark_changelog}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(velzark_changelog ALL DEPENDS ${velzark_changelog})
install(FILES ${velzark_changelog} ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
              ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION ${VELZARK_DOC_DIR} COMPONENT system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/velzark.lintian-overrides
        DESTINATION /usr/share/lintian/overrides RENAME velzark COMPONENT system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velzark)
set(CPACK_PACKAGE_VERSION ${VELZARK_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmoor")
set(CPACK_PACKAGE_CONTACT "Velzark developers <dev@velzark.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Velmoor VPN client and exit node")
set(CPACK_PACKAGE_DESCRIPTION
    "Velzark carries the machine's IPv4 traffic through an exit node in a\n"
    "chosen country, and serves as an exit node for other users whenever it\n"
    "is not connected. It brings a root service (one systemd unit per desktop\n"
    "user), the daemon, the command-line tool velzarkctl and the desktop\n"
    "program.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The daemon runs these as root to set up its device and routes, and the
# firewall table of client mode.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "iproute2, net-tools, nftables")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "")
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in
                 ${CMAKE_BINARY_DIR}/packaging/${script} @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                                  GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/packaging/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
include(CPack)
