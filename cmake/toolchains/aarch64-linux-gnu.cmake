# Cross-compiling for Linux on 64-bit Arm (little-endian) with Debian's
# aarch64-linux-gnu toolchain (packages g++-aarch64-linux-gnu, qemu-user):
#
#   cmake -S . -B build-aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
#
# The target's libraries come from /usr/aarch64-linux-gnu (KESP_CROSS_ROOT);
# programs built for the target run here under qemu-aarch64.  fmt and
# GoogleTest for the target: see scripts/cross-test.
set(KESP_CROSS_TRIPLE aarch64-linux-gnu)
set(KESP_CROSS_PROCESSOR aarch64)
set(KESP_CROSS_QEMU_NAME qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/../cross/debian-cross.cmake)
