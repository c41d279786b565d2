# The Debian package: `cpack -G DEB` in a build configured with the prefix
# the package installs to (scripts/package uses /usr), since the units name
# the programs by their installed paths.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kelvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kelvane developers <packages@kelvane.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "RAM disks over ordinary folders, saved back on unmount")
set(CPACK_PACKAGE_DESCRIPTION
    "Kelvane registers ordinary folders and mounts a memory-backed file system\n"
    "over each, so that the folder's path leads to a RAM disk until it is\n"
    "unmounted. A volume may have its RAM disk saved into the folder on\n"
    "unmount, at logout and at shutdown, and restored on the next mount, with\n"
    "rclone doing the copying. The package holds the kelvane command, the\n"
    "KelvaneHelper root daemon that mounts for it (started through its\n"
    "socket), systemd units, shell completion and manual pages.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "rclone, lsof")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_LIST_DIR}/debian/postinst
    ${CMAKE_CURRENT_LIST_DIR}/debian/prerm
    ${CMAKE_CURRENT_LIST_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
