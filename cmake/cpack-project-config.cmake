# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE). A Debian
# package's description starts with its own summary line (obj2qvr's, or
# libobj2qvr-dev's): CPack would put the project's summary before it in each
# package, unless the summary is its default, which it never prepends.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()
