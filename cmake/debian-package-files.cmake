# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once the files to package are staged,
# for the Debian packages alone: puts into each package's documentation folder
# its Debian changelog (changelog.Debian.gz) and the project's changelog
# (changelog.gz, from CHANGELOG.md), and into the tool's package the lintian
# overrides. Every file gets the time of SOURCE_DATE_EPOCH (set by
# cmake/cpack-project-config.cmake) and is compressed with gzip -9n, so that
# two packages of one commit are the same bytes.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

string(TIMESTAMP obj2qvr_date "%a, %d %b %Y %H:%M:%S +0000" UTC)  # from SOURCE_DATE_EPOCH
set(obj2qvr_version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
foreach(component_package IN ITEMS "tool:obj2qvr" "development:libobj2qvr-dev")
  string(REPLACE ":" ";" component_package "${component_package}")
  list(GET component_package 0 component)
  list(GET component_package 1 package)
  set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX}")
  if(NOT IS_DIRECTORY "${root}")
    message(FATAL_ERROR "no staged files for the package ${package} in ${root}")
  endif()
  set(doc "${root}/share/doc/${package}")
  file(MAKE_DIRECTORY "${doc}")
  file(WRITE "${doc}/changelog.Debian"
       "obj2qvr (${obj2qvr_version}) unstable; urgency=medium\n\n"
       "  * Release ${CPACK_PACKAGE_VERSION}: see changelog.gz beside this file.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  ${obj2qvr_date}\n\n"
       "obj2qvr (1.0.0-1) unstable; urgency=medium\n\n"
       "  * Release 1.0.0: the first release.\n\n"
       " -- ${CPACK_PACKAGE_CONTACT}  Sun, 20 Dec 2026 17:36:43 +0000\n")
  configure_file("${CPACK_OBJ2QVR_SOURCE_DIR}/CHANGELOG.md" "${doc}/changelog" COPYONLY)
  set(compressed "${doc}/changelog.Debian" "${doc}/changelog")
  if(component STREQUAL "tool")
    set(overrides "${root}/share/lintian/overrides")
    file(MAKE_DIRECTORY "${overrides}")
    configure_file("${CPACK_OBJ2QVR_SOURCE_DIR}/cmake/debian/obj2qvr.lintian-overrides" "${overrides}/obj2qvr"
                   COPYONLY)
  endif()
  foreach(file IN LISTS compressed)
    execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip -9n ${file} failed")
    endif()
  endforeach()
endforeach()
