# Installing, under CMAKE_INSTALL_PREFIX (cmake --install build --prefix
# /usr/local), and the Debian packages made from the same files (cpack -G DEB in
# the build folder), in two components:
#   tool         the tool and its manual page: the package obj2qvr
#   development  the library, its header, its CMake package and its pkg-config
#                file: the package libobj2qvr-dev
include(CMakePackageConfigHelpers)

install(TARGETS obj2qvr RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tool)
install(FILES doc/obj2qvr.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tool)
if(OBJ2QVR_BUILD_QVR_TOOL)
  install(TARGETS qvr RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT tool)
  install(FILES doc/qvr.1 DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT tool)
endif()
# The copyright file in Debian's machine-readable form (the MIT licence, with
# its text), for both packages and for cmake --install alike.
install(FILES cmake/debian/copyright DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT tool)

set(obj2qvr_cmake_dir "${CMAKE_INSTALL_LIBDIR}/cmake/obj2qvr")
install(TARGETS obj2qvr_library EXPORT obj2qvrTargets
        ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development)
install(FILES include/obj2qvr/obj2qvr.hpp DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/obj2qvr" COMPONENT development)
install(EXPORT obj2qvrTargets NAMESPACE obj2qvr:: DESTINATION "${obj2qvr_cmake_dir}" COMPONENT development)
configure_package_config_file(cmake/obj2qvrConfig.cmake.in "${PROJECT_BINARY_DIR}/obj2qvrConfig.cmake"
                              INSTALL_DESTINATION "${obj2qvr_cmake_dir}")
write_basic_package_version_file("${PROJECT_BINARY_DIR}/obj2qvrConfigVersion.cmake"
                                 COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/obj2qvrConfig.cmake" "${PROJECT_BINARY_DIR}/obj2qvrConfigVersion.cmake"
        DESTINATION "${obj2qvr_cmake_dir}" COMPONENT development)
# pkg-config: relative to its own folder, so that the files can move with the prefix.
file(RELATIVE_PATH obj2qvr_pc_prefix "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" obj2qvr_pc_prefix "\${pcfiledir}/${obj2qvr_pc_prefix}")
configure_file(cmake/obj2qvr.pc.in "${PROJECT_BINARY_DIR}/obj2qvr.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/obj2qvr.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig"
        COMPONENT development)
install(FILES cmake/debian/copyright DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/libobj2qvr-dev"
        COMPONENT development)

set(CPACK_PACKAGE_NAME obj2qvr)
set(CPACK_PACKAGE_VENDOR "obj2qvr maintainers")
set(CPACK_PACKAGE_CONTACT "obj2qvr maintainers <maintainers@users.noreply.c-seed-6989e43c.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert Wavefront OBJ triangle meshes into QVR mesh files")
set(CPACK_PACKAGE_DESCRIPTION
    "obj2qvr reads a Wavefront OBJ text file and writes its vertex positions and\n"
    "triangles as a QVR mesh file, a compact little-endian binary file of 32-bit\n"
    "floats and 32-bit indices, for game and graphics build pipelines. It converts\n"
    "one mesh per run, has no options and keeps no state, and gives the same bytes\n"
    "for the same input on every run and every machine, so that build systems can\n"
    "run many conversions at once, on many machines, and cache their results.\n"
    "\n"
    "Its companion qvr inspects QVR files (header, bounds, indices, problems),\n"
    "checks them for the faults that a conversion can leave silently, writes them\n"
    "back as OBJ text, compares two of them and renders a picture of the mesh.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool development)
if(WIN32)
  # The Windows zip (cpack -G ZIP): the two programs with the README and the
  # licence beside them, as a Windows user unpacks and runs them.
  install(FILES README.md LICENSE DESTINATION . COMPONENT windows_zip)
  install(TARGETS obj2qvr RUNTIME DESTINATION . COMPONENT windows_zip)
  if(OBJ2QVR_QVR_TOOL)
    install(TARGETS qvr RUNTIME DESTINATION . COMPONENT windows_zip)
  endif()
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_ALL windows_zip)
  set(CPACK_ARCHIVE_WINDOWS_ZIP_FILE_NAME "obj2qvr-${PROJECT_VERSION}-windows-x86_64")
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # PACKAGE_VERSION_ARCHITECTURE.deb
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The packages' own revision: the Debian changelog (changelog.Debian.gz) and
# the project's (changelog.gz) stand beside the copyright file in each.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME obj2qvr)
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_TOOL_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION_SUMMARY}\n${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libobj2qvr-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION
    "library to convert Wavefront OBJ triangle meshes into QVR mesh files\n"
    "The static library behind obj2qvr, with its header, its CMake package\n"
    "(find_package(obj2qvr CONFIG), target obj2qvr::obj2qvr) and its pkg-config\n"
    "file: for programs that convert meshes, read OBJ text or encode and read QVR\n"
    "files without starting the tool, with its exact output, messages and\n"
    "output safety.")
string(JOIN "" CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION ${CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION})
# The tool is linked statically: it needs no shared library, not even the C
# library's, so its package depends on nothing. A build that could not link it
# statically lets dpkg-shlibdeps find what it needs instead. The development
# package holds no shared object either.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS OFF)
if(OBJ2QVR_CAN_LINK_STATIC)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
  set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS OFF)
else()
  set(CPACK_DEBIAN_TOOL_PACKAGE_SHLIBDEPS ON)
endif()
# A cross build packages for its target, not for the machine that builds it.
if(CMAKE_CROSSCOMPILING)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "aarch64")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
  elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "s390x")
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE s390x)
  endif()
endif()
# Debian keeps manual pages compressed; the staging folder gets the page
# compressed just before the package is made from it.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/compress-man-pages.cmake"
                            "${PROJECT_SOURCE_DIR}/cmake/debian-package-files.cmake")
set(CPACK_OBJ2QVR_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/cpack-project-config.cmake")
set(CPACK_SOURCE_IGNORE_FILES "/\\\\.git" "/build[^/]*/" "/bench/out/" "/fuzz/build/" "/fuzz/findings/")
include(CPack)
