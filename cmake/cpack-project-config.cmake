# Read by cpack for each generator (CPACK_PROJECT_CONFIG_FILE). A Debian
# package's description starts with its own summary line (obj2qvr's, or
# libobj2qvr-dev's): CPack would put the project's summary before it in each
# package, unless the summary is its default, which it never prepends.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_DEFAULT_PACKAGE_DESCRIPTION_SUMMARY}")
endif()

# Every package of one commit is the same bytes: the time of every file in it,
# and the date of the Debian changelog, is SOURCE_DATE_EPOCH. Where the caller
# sets none, it is the time of the last commit, or, outside a git checkout (an
# unpacked source archive), the time of CHANGELOG.md.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND git -C "${CPACK_OBJ2QVR_SOURCE_DIR}" log -1 --format=%ct
                  OUTPUT_VARIABLE obj2qvr_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE obj2qvr_git_status)
  if(NOT obj2qvr_git_status EQUAL 0 OR NOT obj2qvr_epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP "${CPACK_OBJ2QVR_SOURCE_DIR}/CHANGELOG.md" obj2qvr_epoch "%s" UTC)
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${obj2qvr_epoch}")
endif()
