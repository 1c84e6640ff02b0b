# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once the files to package are staged:
# compresses every manual page there with gzip -9n, as Debian keeps them (no
# name or time stamp in the header, so that the package is the same on every
# build). Each package's files are staged in a folder of their own, named after
# its component (tool/usr/share/man/...), one level below a package made of
# all files (usr/share/man/...).
file(GLOB_RECURSE obj2qvr_man_pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man*/*.[1-9]"
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/*/share/man/man*/*.[1-9]")
foreach(page IN LISTS obj2qvr_man_pages)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${page} failed")
  endif()
endforeach()
