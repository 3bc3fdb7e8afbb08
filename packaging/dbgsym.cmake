# The debug symbol package qov-gateway-dbgsym, made by CPack after the program package
# (CPACK_POST_BUILD_SCRIPTS) from the debug files that deb-files.cmake split off the programs.
# It has the form of the -dbgsym packages Debian's own tools make: section debug, the
# Build-Ids field, and a dependency on exactly the program package it belongs to. Written with
# dpkg-deb beside the program package, with SOURCE_DATE_EPOCH (set by cpack-project.cmake) for
# every time stamp, so that the same sources give the same file.

set(root "${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-root")
set(main_deb "")
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  if(file MATCHES "/${CPACK_PACKAGE_NAME}_[^/]*\\.deb$")
    set(main_deb "${file}")
  endif()
endforeach()
if(main_deb STREQUAL "" OR NOT IS_DIRECTORY "${root}/usr/lib/debug/.build-id")
  message(FATAL_ERROR "dbgsym: no program package among \"${CPACK_PACKAGE_FILES}\" or no debug "
                      "files in ${root}")
endif()

function(deb_field out field)
  execute_process(COMMAND dpkg-deb -f "${main_deb}" ${field} OUTPUT_VARIABLE value
                  RESULT_VARIABLE status OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT status EQUAL 0 OR value STREQUAL "")
    message(FATAL_ERROR "dbgsym: dpkg-deb -f ${main_deb} ${field} failed (${status})")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
deb_field(version Version)
deb_field(arch Architecture)
deb_field(maintainer Maintainer)

file(GLOB_RECURSE debug_files LIST_DIRECTORIES false RELATIVE "${root}"
     "${root}/usr/lib/debug/.build-id/*.debug")
list(SORT debug_files)
set(build_ids "")
set(md5sums "")
set(size 0)
foreach(file IN LISTS debug_files)
  string(REGEX REPLACE ".*/([0-9a-f]+)/([0-9a-f]+)\\.debug$" "\\1\\2" id "${file}")
  list(APPEND build_ids "${id}")
  file(MD5 "${root}/${file}" sum)
  string(APPEND md5sums "${sum}  ${file}\n")
  file(SIZE "${root}/${file}" bytes)
  math(EXPR size "${size} + (${bytes} + 1023) / 1024")
endforeach()
list(SORT build_ids)
string(REPLACE ";" " " build_ids "${build_ids}")

set(package "${CPACK_PACKAGE_NAME}-dbgsym")
# Changelog and copyright are those of the program package, as in Debian's -dbgsym packages.
file(MAKE_DIRECTORY "${root}/usr/share/doc")
file(CREATE_LINK "${CPACK_PACKAGE_NAME}" "${root}/usr/share/doc/${package}" SYMBOLIC)
file(MAKE_DIRECTORY "${root}/DEBIAN")
file(WRITE "${root}/DEBIAN/control" "Package: ${package}
Source: ${CPACK_PACKAGE_NAME}
Version: ${version}
Auto-Built-Package: debug-symbols
Architecture: ${arch}
Maintainer: ${maintainer}
Installed-Size: ${size}
Depends: ${CPACK_PACKAGE_NAME} (= ${version})
Section: debug
Priority: optional
Description: debug symbols for ${CPACK_PACKAGE_NAME}
Build-Ids: ${build_ids}
")
file(WRITE "${root}/DEBIAN/md5sums" "${md5sums}")

# Modes that do not depend on the builder's umask.
execute_process(COMMAND chmod -R u+rwX,go+rX,go-w "${root}")
# CPACK_PACKAGE_FILES are still in CPack's own directory; the packages go to
# CPACK_PACKAGE_DIRECTORY (cpack -B, the build directory by default).
set(out_dir "${CPACK_PACKAGE_DIRECTORY}")
string(REGEX REPLACE "^[0-9]+:" "" file_version "${version}")
set(out "${out_dir}/${package}_${file_version}_${arch}.deb")
# gzip: the debug sections are compressed already (zlib), xz would take three times as long
# for the same size.
execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${root}" "${out}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "dbgsym: dpkg-deb --build ${root} ${out} failed (${status}): ${output}")
endif()
file(REMOVE_RECURSE "${root}")
message(STATUS "Debug symbols: ${out}")
