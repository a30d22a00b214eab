# The daemon tells systemd when it is ready through libsystemd's sd_notify
# when libsystemd is there; without it the daemon sends the same notice
# itself, so the build does not need it.
option(VK_LIBSYSTEMD "Send the daemon's service notices through libsystemd when it is found" ON)
find_package(PkgConfig QUIET)
if(VK_LIBSYSTEMD AND PKG_CONFIG_FOUND)
  pkg_check_modules(VK_LIBSYSTEMD QUIET IMPORTED_TARGET libsystemd)
endif()
if(TARGET vk_daemon AND VK_LIBSYSTEMD_FOUND)
  target_link_libraries(vk_daemon PUBLIC PkgConfig::VK_LIBSYSTEMD)
  target_compile_definitions(vk_daemon PRIVATE VK_HAVE_LIBSYSTEMD=1)
endif()
