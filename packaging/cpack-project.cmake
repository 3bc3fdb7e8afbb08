# Read by cpack before it packages (CPACK_PROJECT_CONFIG_FILE). Every time stamp in the packages
# (ar members, tar entries) is SOURCE_DATE_EPOCH: the date of the newest changelog entry unless
# the caller sets one, so that the same sources give byte-identical packages.
if("$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(COMMAND dpkg-parsechangelog -l "${CPACK_QOV_DEBIAN_DIR}/changelog" -STimestamp
                  OUTPUT_VARIABLE epoch RESULT_VARIABLE status ERROR_VARIABLE error
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "dpkg-parsechangelog -l ${CPACK_QOV_DEBIAN_DIR}/changelog -STimestamp "
                        "failed (${status}): ${error}")
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
