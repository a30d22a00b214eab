# Install rules: programs, the help library, the system environment file, the
# manual pages and the systemd unit, in the GNU install folders.

# A destination below the prefix stays relative (so `cmake --install --prefix`
# moves it); one GNUInstallDirs puts outside it (/etc for the prefix /usr)
# stays absolute.
function(vk_install_dest out dir)
  if(CMAKE_INSTALL_FULL_${dir} STREQUAL "${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_${dir}}")
    set(${out} ${CMAKE_INSTALL_${dir}} PARENT_SCOPE)
  else()
    set(${out} ${CMAKE_INSTALL_FULL_${dir}} PARENT_SCOPE)
  endif()
endfunction()
vk_install_dest(VK_SYSCONF_DEST SYSCONFDIR)

set(VK_FULL_SBINDIR ${CMAKE_INSTALL_FULL_SBINDIR})
set(VK_FULL_DATADIR ${CMAKE_INSTALL_FULL_DATADIR})
set(VK_GENERATED ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/packaging/vksy_env.dat.in ${VK_GENERATED}/vksy_env.dat @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/daemon/virader.service.in ${VK_GENERATED}/virader.service @ONLY)

install(TARGETS qadmin pqhelpc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET plotq)
  install(TARGETS plotq RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(TARGETS virader RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(FILES ${VK_BIN_DIR}/pqhelp.hlp DESTINATION ${CMAKE_INSTALL_DATADIR}/plotq)
install(FILES ${VK_GENERATED}/vksy_env.dat DESTINATION ${VK_SYSCONF_DEST}/plotq)
install(FILES ${VK_GENERATED}/virader.service DESTINATION lib/systemd/system)

# Manual pages are installed compressed, as man reads them and Debian wants
# them, with the project's version written into their title lines.
set(VK_MAN_PAGES man/qadmin.1 man/pqhelpc.1 man/plotq.1 daemon/virader.8)
set(VK_MAN_GZ "")
set(VK_MAN_GENERATED "")
foreach(page IN LISTS VK_MAN_PAGES)
  get_filename_component(name ${page} NAME)
  configure_file(${CMAKE_SOURCE_DIR}/${page} ${VK_GENERATED}/man/${name} @ONLY)
  set(gz ${VK_GENERATED}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${VK_GENERATED}/man/${name} ${gz}
    DEPENDS ${VK_GENERATED}/man/${name} VERBATIM)
  string(REGEX REPLACE ".*\\." "" section ${name})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
  list(APPEND VK_MAN_GZ ${gz})
  list(APPEND VK_MAN_GENERATED ${VK_GENERATED}/man/${name})
endforeach()
add_custom_target(vk_man_pages ALL DEPENDS ${VK_MAN_GZ})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/virader.logrotate DESTINATION ${VK_SYSCONF_DEST}/logrotate.d
  RENAME virader)

# The package's change log, compressed as Debian keeps it.
set(VK_CHANGELOG_GZ ${VK_GENERATED}/changelog.gz)
add_custom_command(OUTPUT ${VK_CHANGELOG_GZ}
  COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/packaging/debian/changelog ${VK_CHANGELOG_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog VERBATIM)
add_custom_target(vk_changelog ALL DEPENDS ${VK_CHANGELOG_GZ})
install(FILES ${VK_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The copyright file, the documents the manual pages name, and the reasons
# for what lintian reports and this package keeps on purpose.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
set(VK_HTTP_DOC_GZ ${VK_GENERATED}/HTTP.md.gz)
add_custom_command(OUTPUT ${VK_HTTP_DOC_GZ}
  COMMAND sh -c "gzip -9nc \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/docs/HTTP.md ${VK_HTTP_DOC_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/HTTP.md VERBATIM)
add_custom_target(vk_docs ALL DEPENDS ${VK_HTTP_DOC_GZ})
install(FILES ${VK_HTTP_DOC_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
  RENAME plotq)

# Bash completions: every file of completions/, named after its command, where
# bash-completion looks for them.
file(GLOB VK_COMPLETIONS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/completions/*)
install(FILES ${VK_COMPLETIONS} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)

# The schema of qadmin's --json documents and of the daemon's JSON API.
install(FILES ${CMAKE_SOURCE_DIR}/docs/qadmin-json.schema.json DESTINATION ${CMAKE_INSTALL_DATADIR}/plotq)
