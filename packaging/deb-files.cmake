# Files that only the .deb carries, run by CPack after the project's own install (CPACK_INSTALL_SCRIPTS):
# the Debian changelog and the copyright file in /usr/share/doc/qov-gateway, and the lintian
# overrides. CPack sets DESTDIR to its staging directory and CMAKE_INSTALL_PREFIX to /usr.

set(docdir "${CMAKE_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
string(RANDOM LENGTH 12 scratch)
set(scratch "${CPACK_QOV_SCRATCH_DIR}/deb-${scratch}")
file(MAKE_DIRECTORY "${scratch}")

# gzip -9n: no name or time stamp in the archive, so that the same sources give the same package.
execute_process(COMMAND gzip -9nc "${CPACK_QOV_DEBIAN_DIR}/changelog"
                OUTPUT_FILE "${scratch}/changelog.Debian.gz" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gzip of ${CPACK_QOV_DEBIAN_DIR}/changelog failed: ${status}")
endif()
file(INSTALL "${scratch}/changelog.Debian.gz" "${CPACK_QOV_DEBIAN_DIR}/copyright"
     DESTINATION "${docdir}" FILE_PERMISSIONS ${readable})
file(INSTALL "${CPACK_QOV_DEBIAN_DIR}/lintian-overrides"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/share/lintian/overrides" RENAME "${CPACK_PACKAGE_NAME}"
     FILE_PERMISSIONS ${readable})
file(REMOVE_RECURSE "${scratch}")

