# Debian armhf (32-bit ARMv7 boards with a hardware FPU): cmake
# -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake, or scripts/cross-build armhf.
set(QOV_CROSS_TRIPLET arm-linux-gnueabihf)
set(QOV_CROSS_PROCESSOR armv7l)
set(QOV_CROSS_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
