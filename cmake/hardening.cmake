# Hardening and reproducibility flags for every program built here, the ones the package ships
# included. The set is the one Debian's dpkg-buildflags gives a network daemon with
# DEB_BUILD_MAINT_OPTIONS=hardening=+all (stack protector, fortified libc calls, stack clash
# probes, control-flow protection, full RELRO, PIE), spelt out rather than read from
# dpkg-buildflags: Debian 12's dpkg knows only four of the six, and its flags would also bring
# -g -O2 and a path of the machine that runs it into every build type.
#
# GATEWAY_HARDENING=OFF leaves them out (a toolchain that lacks one). The fuzz build never has
# them: its instrumentation is its own.

option(GATEWAY_HARDENING "Build with the hardening flags (stack protector, fortify, RELRO ...)" ON)

include(CheckCXXCompilerFlag)
include(CheckPIESupported)

if(GATEWAY_HARDENING AND NOT GATEWAY_FUZZ)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -fstack-clash-protection -Wformat
                      -Werror=format-security)
  # Control-flow protection: Intel CET on x86, pointer authentication and BTI on arm64. 32-bit
  # ARM has neither.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86|x86)$")
    add_compile_options(-fcf-protection)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
    add_compile_options(-mbranch-protection=standard)
  endif()
  # Fortified libc calls need the optimiser's knowledge of object sizes (it warns without -O),
  # and would hide from ASan the very overflows it reports better.
  if(NOT GATEWAY_SANITIZE)
    add_compile_definitions($<$<NOT:$<CONFIG:Debug>>:_FORTIFY_SOURCE=2>)
  endif()
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()

# Every program carries a build id, by which a debugger finds its separate debug file.
add_link_options(LINKER:--build-id=sha1)

# The same sources give the same programs wherever they are built: the source and build
# directories are written into file names (__FILE__, debug information) as /usr/src/qov-gateway
# and its build/, where "set substitute-path" in gdb finds a checkout. The build directory is
# often inside the source tree, so its mapping comes last (the last one that matches applies).
# -Wdate-time: __DATE__ and __TIME__ would differ from one build to the next.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=/usr/src/qov-gateway
                    -ffile-prefix-map=${CMAKE_BINARY_DIR}=/usr/src/qov-gateway/build -Wdate-time)
