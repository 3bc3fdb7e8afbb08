# Run by CPack between its installation into the package's tree (CPACK_TEMPORARY_DIRECTORY) and
# the making of the package (CPACK_PRE_BUILD_SCRIPTS). The debug symbol package is made after the
# program package, by dbgsym.cmake (CPACK_POST_BUILD_SCRIPTS).
#
# The programs' debug information goes into the debug symbol package, in files named by the
# programs' build ids (/usr/lib/debug/.build-id/xx/yyyy.debug, where gdb and eu-addr2line look),
# and the programs are stripped as dh_strip does: a tenth of the size on the boards' storage.
# Directories of the package's tree are 0755 whatever the umask of the one who packages, like
# those of any Debian package: some are created by CPack itself, which takes the umask.
execute_process(COMMAND find "${CPACK_TEMPORARY_DIRECTORY}" -type d -exec chmod 0755 {} +
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "chmod 0755 of the directories in ${CPACK_TEMPORARY_DIRECTORY} failed")
endif()

set(dbgsym_root "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-root")
file(REMOVE_RECURSE "${dbgsym_root}")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# Every ELF file the package installs in its bin directory.
set(bindir "${CPACK_TEMPORARY_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/${CPACK_QOV_BINDIR}")
file(GLOB candidates LIST_DIRECTORIES false "${bindir}/*")
list(SORT candidates)
set(programs "")
foreach(file IN LISTS candidates)
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46")
    list(APPEND programs "${file}")
  endif()
endforeach()
if(programs STREQUAL "")
  message(FATAL_ERROR "no programs in the package's tree ${bindir}")
endif()
foreach(staged IN LISTS programs)
  execute_process(COMMAND "${CPACK_QOV_READELF}" -n "${staged}" OUTPUT_VARIABLE notes
                  RESULT_VARIABLE status ERROR_VARIABLE error)
  if(NOT status EQUAL 0 OR NOT notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
    message(FATAL_ERROR "${staged}: no build id (${CPACK_QOV_READELF} -n: ${status} ${error})")
  endif()
  set(debug_file "${dbgsym_root}/usr/lib/debug/.build-id/${CMAKE_MATCH_1}/${CMAKE_MATCH_2}.debug")
  get_filename_component(debug_dir "${debug_file}" DIRECTORY)
  file(MAKE_DIRECTORY "${debug_dir}")
  foreach(step "--only-keep-debug;--compress-debug-sections;${staged};${debug_file}"
               "--remove-section=.comment;--remove-section=.note;--strip-all;${staged}")
    execute_process(COMMAND "${CPACK_QOV_OBJCOPY}" ${step} RESULT_VARIABLE status
                    ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
      string(REPLACE ";" " " step "${step}")
      message(FATAL_ERROR "${CPACK_QOV_OBJCOPY} ${step} failed: ${status} ${error}")
    endif()
  endforeach()
  file(CHMOD "${debug_file}" PERMISSIONS ${readable})
  file(CHMOD "${staged}" PERMISSIONS ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
endforeach()
