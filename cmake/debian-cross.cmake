# Cross build for a Debian architecture with Debian's multiarch packages (scripts/deps --arch,
# scripts/cross-build): the cross compiler <triplet>-g++, the target's libraries installed
# beside this machine's under /usr/lib/<triplet>, and qemu-user to run what was built (the
# unit tests through ctest). Included by toolchain-<arch>.cmake, which sets QOV_CROSS_TRIPLET,
# QOV_CROSS_PROCESSOR and QOV_CROSS_QEMU.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${QOV_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${QOV_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QOV_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QOV_CROSS_TRIPLET})

# Multiarch: the target's headers and libraries live in this machine's tree, so the search root
# stays /, but only the target's library directories count and programs are this machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config (FindOpenSSL asks it first) must see the target's .pc files, not this machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QOV_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# Without binfmt_misc the target's programs run only with the emulator in front: ctest and
# gtest_discover_tests put it there, and the packaging tests take it as QOV_EMULATOR.
find_program(QOV_QEMU ${QOV_CROSS_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QOV_QEMU})
