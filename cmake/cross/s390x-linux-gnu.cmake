# Toolchain for 64-bit IBM Z, a big-endian machine, with Debian's
# s390x-linux-gnu toolchain (packages g++-s390x-linux-gnu, qemu-user).  Not a
# platform of the library: `scripts/cross-test --target s390x` builds and runs
# the suite with it to show that nothing depends on the host's byte order.
set(KESP_CROSS_TRIPLE s390x-linux-gnu)
set(KESP_CROSS_PROCESSOR s390x)
set(KESP_CROSS_QEMU_NAME qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
