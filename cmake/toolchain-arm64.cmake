# Debian arm64 (64-bit ARM boards): cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake,
# or scripts/cross-build arm64.
set(QOV_CROSS_TRIPLET aarch64-linux-gnu)
set(QOV_CROSS_PROCESSOR aarch64)
set(QOV_CROSS_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
