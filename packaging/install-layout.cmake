# Install step of the service files, run by "cmake --install" and by CPack. It runs at install time
# because the paths written into the unit must be those of the prefix really installed to
# ("cmake --install --prefix ...", /usr for the .deb), not the one the build was configured with.
#
# Set by the caller: QOV_PACKAGING_DIR (these sources), QOV_SCRATCH_DIR (a build directory),
# QOV_BINDIR, QOV_DATADIR, QOV_MANDIR, QOV_SYSCONFDIR (GNUInstallDirs values, relative or
# absolute), QOV_USER, QOV_SYSCALL_ARCHITECTURES (the unit's SystemCallArchitectures=),
# QOV_VERSION.

string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")

function(qov_under_prefix out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

qov_under_prefix(bindir "${QOV_BINDIR}")
qov_under_prefix(datadir "${QOV_DATADIR}")
qov_under_prefix(mandir "${QOV_MANDIR}")
# As GNUInstallDirs does: the /usr prefix (and /) keep their configuration in /etc.
if(IS_ABSOLUTE "${QOV_SYSCONFDIR}")
  set(sysconfdir "${QOV_SYSCONFDIR}")
elseif(prefix STREQUAL "" OR prefix STREQUAL "/usr")
  set(sysconfdir "/${QOV_SYSCONFDIR}")
else()
  set(sysconfdir "${prefix}/${QOV_SYSCONFDIR}")
endif()
# systemd looks in <prefix>/lib for /usr and /usr/local; other prefixes need a link (see README).
set(unitdir "${prefix}/lib/systemd/system")
set(sysusersdir "${prefix}/lib/sysusers.d")
set(workdir "${sysconfdir}/qov-gateway")
set(envfile "${sysconfdir}/default/qov-gateway")
set(sampledir "${datadir}/qov-gateway")

set(QOV_GATEWAY "${bindir}/gateway")
set(QOV_WORKDIR "${workdir}")
set(QOV_ENVFILE "${envfile}")
string(RANDOM LENGTH 12 scratch)
set(scratch "${QOV_SCRATCH_DIR}/unit-${scratch}")
configure_file("${QOV_PACKAGING_DIR}/qov-gateway.service.in" "${scratch}/qov-gateway.service"
               @ONLY)

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(INSTALL "${scratch}/qov-gateway.service" DESTINATION "${unitdir}" FILE_PERMISSIONS ${readable})

# Manual pages, with the version filled in, compressed as man expects them (gzip -9n: no name or
# time stamp, so the same sources give the same files).
foreach(page gateway.8 gateway-check.8 devsim.1)
  configure_file("${QOV_PACKAGING_DIR}/man/${page}" "${scratch}/${page}" @ONLY)
  execute_process(COMMAND gzip -9nc "${scratch}/${page}" OUTPUT_FILE "${scratch}/${page}.gz"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip of the manual page ${scratch}/${page} failed: ${status}")
  endif()
  string(REGEX REPLACE ".*\\." "" section "${page}")
  file(INSTALL "${scratch}/${page}.gz" DESTINATION "${mandir}/man${section}"
       FILE_PERMISSIONS ${readable})
endforeach()
file(REMOVE_RECURSE "${scratch}")
file(INSTALL "${QOV_PACKAGING_DIR}/qov-gateway.sysusers" DESTINATION "${sysusersdir}"
     RENAME qov-gateway.conf FILE_PERMISSIONS ${readable})

# Pristine samples, refreshed by every install, and the drop-in that keeps the private key
# encrypted (encrypted-key.conf).
file(INSTALL "${QOV_PACKAGING_DIR}/config.json" "${QOV_PACKAGING_DIR}/framework.yaml"
     "${QOV_PACKAGING_DIR}/qov-gateway.default" "${QOV_PACKAGING_DIR}/encrypted-key.conf"
     DESTINATION "${sampledir}"
     FILE_PERMISSIONS ${readable})

# The site's own copies: written only where none exists yet, so that installing a new build over a
# commissioned gateway keeps its device address and settings.
function(qov_install_once source dir name)
  if(EXISTS "$ENV{DESTDIR}${dir}/${name}")
    message(STATUS "Keeping: $ENV{DESTDIR}${dir}/${name}")
  else()
    file(INSTALL "${source}" DESTINATION "${dir}" RENAME "${name}" ${ARGN})
  endif()
endfunction()
qov_install_once("${QOV_PACKAGING_DIR}/config.json" "${workdir}" config.json
                 FILE_PERMISSIONS ${readable})
qov_install_once("${QOV_PACKAGING_DIR}/framework.yaml" "${workdir}" framework.yaml
                 FILE_PERMISSIONS ${readable})
# The service reads its working directory as its own user: 0755 even where the one who installs
# has a strict umask (077 would make it root's only, and the service could not start in it).
file(CHMOD "$ENV{DESTDIR}${workdir}" "$ENV{DESTDIR}${sampledir}" DIRECTORY_PERMISSIONS
     OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# Root only: it may come to hold a proxy password.
qov_install_once("${QOV_PACKAGING_DIR}/qov-gateway.default" "${sysconfdir}/default" qov-gateway
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
