# The Debian package (cpack -G DEB in the build folder). Configure with
# -DCMAKE_INSTALL_PREFIX=/usr: the system environment file, the unit and the
# runtime's system file name come from the configured prefix.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME plotq)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "plotq")
set(VK_PACKAGE_CONTACT "plotq maintainers <maintainers@plotq.example.org>" CACHE STRING
  "Maintainer field of the Debian package")
set(CPACK_PACKAGE_CONTACT "${VK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "plot queue manager qadmin and plot daemon virader")
set(CPACK_PACKAGE_DESCRIPTION "qadmin is the console program an operator uses to run the plot queues,
plot jobs and despoolers of a plot node; virader is the node's plot
daemon, which keeps the queues and jobs and drives the plotters. The
package runs the daemon as the system user virader under a sandboxed
systemd unit, enabled and started on installation; members of the group
plotadm are its operators. pqhelpc compiles qadmin's help library.
.
Removing the package stops the daemon. Neither removing nor purging it
deletes the queues, jobs and plots in /var/lib/virader and
/var/spool/plotq, the user virader or the group plotadm.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# useradd, groupadd and usermod, deb-systemd-helper and deb-systemd-invoke
# for the maintainer scripts.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, init-system-helpers (>= 1.54~)")
# The programs are stripped after the build; their debug information, which
# the stack traceback reads, goes by build id into plotq-dbgsym (a .ddeb).
set(CPACK_VK_SPLIT_DEBUG ${CMAKE_SOURCE_DIR}/packaging/debian/split-debug)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/debian/split-debug.cmake)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "logrotate, cups-client")
set(VK_DEB_CONTROL ${CMAKE_BINARY_DIR}/generated/debian)
file(MAKE_DIRECTORY ${VK_DEB_CONTROL})
# Files under the system configuration folder are conffiles.
file(WRITE ${VK_DEB_CONTROL}/conffiles
  "${CMAKE_INSTALL_FULL_SYSCONFDIR}/plotq/vksy_env.dat\n${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d/virader\n")
# The install script adds the daemon's user to the groups the daemon itself
# gives the account it creates.
list(JOIN VK_DAEMON_DEVICE_GROUPS " " VK_DEVICE_GROUP_WORDS)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/postinst.in ${VK_DEB_CONTROL}/postinst @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${VK_DEB_CONTROL}/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
  ${VK_DEB_CONTROL}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
