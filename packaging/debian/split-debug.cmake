# CPack's step after the packages are built: splits the debug information
# of each Debian package into its -dbgsym package (packaging/debian/split-debug).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.deb$")
    execute_process(COMMAND bash ${CPACK_VK_SPLIT_DEBUG} ${package} ${CPACK_PACKAGE_DIRECTORY} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "split-debug ${package} failed")
    endif()
  endif()
endforeach()
