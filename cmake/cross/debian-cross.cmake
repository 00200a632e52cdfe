# The part of the cross toolchain files that is the same for every target
# Debian ships a cross compiler for.  The including file sets
#   KESP_CROSS_TRIPLE     the GNU triple, e.g. aarch64-linux-gnu
#   KESP_CROSS_PROCESSOR  CMAKE_SYSTEM_PROCESSOR, e.g. aarch64
#   KESP_CROSS_QEMU_NAME  the user-mode emulator, e.g. qemu-aarch64
# The target's C library and libstdc++ come from the cross root
# /usr/<triple> (override with KESP_CROSS_ROOT).  Target programs such as the
# tests run on the build machine through the emulator when it is installed;
# CTest and gtest_discover_tests use it on their own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KESP_CROSS_PROCESSOR})

if(NOT KESP_CROSS_ROOT)
  set(KESP_CROSS_ROOT /usr/${KESP_CROSS_TRIPLE})
endif()
# try_compile projects read the toolchain file again; they need the root too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESP_CROSS_ROOT)

set(CMAKE_C_COMPILER ${KESP_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KESP_CROSS_TRIPLE}-g++)

# Libraries, headers and packages come from the cross root and from the
# directories the caller adds to CMAKE_FIND_ROOT_PATH, never from the build
# machine's own /usr; programs such as the emulator do come from the build
# machine.  A package outside these roots is found through its <Package>_DIR
# (scripts/cross-test passes fmt_DIR and GTest_DIR).
list(APPEND CMAKE_FIND_ROOT_PATH ${KESP_CROSS_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KESP_CROSS_QEMU ${KESP_CROSS_QEMU_NAME})
  if(KESP_CROSS_QEMU)
    # -L makes the emulator load the target's dynamic linker and libraries
    # from the cross root instead of the build machine's.
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KESP_CROSS_QEMU} -L ${KESP_CROSS_ROOT})
  endif()
endif()
