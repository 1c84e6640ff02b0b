# Shared part of the toolchain files for Debian's cross compilers
# (g++-<triple>), included by <triple>.cmake after it sets obj2qvr_triple and
# obj2qvr_processor.
#
# The target's C library and libstdc++ come from Debian's cross packages,
# installed under /usr/<triple>. Programs built here run on this machine under
# qemu's user-mode emulator (qemu-user-static or qemu-user), which CTest and the
# test discovery use through CMAKE_CROSSCOMPILING_EMULATOR; "-L /usr/<triple>"
# lets it find the target's dynamic loader and shared libraries.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${obj2qvr_processor})

set(CMAKE_C_COMPILER ${obj2qvr_triple}-gcc)
set(CMAKE_CXX_COMPILER ${obj2qvr_triple}-g++)

set(obj2qvr_sysroot /usr/${obj2qvr_triple})
set(CMAKE_FIND_ROOT_PATH ${obj2qvr_sysroot})
# Build tools come from this machine; headers, libraries and CMake packages
# only from the target's tree, never the host's x86-64 ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(obj2qvr_qemu NAMES qemu-${obj2qvr_qemu_name}-static qemu-${obj2qvr_qemu_name}
               NO_CACHE)
  if(obj2qvr_qemu)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${obj2qvr_qemu} -L ${obj2qvr_sysroot})
  endif()
endif()
