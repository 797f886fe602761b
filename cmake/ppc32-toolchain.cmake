# Cross build for the control processor: 32-bit big-endian PowerPC Linux.
# The record layouts are pinned by static_asserts; this build proves they hold
# where pointers are 4 bytes and the most significant byte comes first.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)
set(CMAKE_FIND_ROOT_PATH /usr/powerpc-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Target programs run under user-mode emulation: ctest and test discovery start
# each test binary through it, with the target's C library as its sysroot.
find_program(DODARIR_QEMU_PPC qemu-ppc)
if(DODARIR_QEMU_PPC)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${DODARIR_QEMU_PPC} -L /usr/powerpc-linux-gnu)
endif()
