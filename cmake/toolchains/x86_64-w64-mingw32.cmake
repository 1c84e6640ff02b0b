# 64-bit Windows: Debian's mingw-w64 cross compiler with the POSIX thread model
# (g++-mingw-w64-x86-64-posix; the default win32 model of GCC 12 has no
# std::thread), programs run on this machine under wine.
#
# Everything is linked statically, the C++ runtime and winpthreads included,
# so that the tool, the test programs and the tools in bench/ run without a DLL
# beside them, under wine and on a Windows machine alike. Programs built here
# run through scripts/wine-run, which CTest and the test discovery use through
# CMAKE_CROSSCOMPILING_EMULATOR; it keeps one wine prefix for the build
# (OBJ2QVR_WINEPREFIX, else build-wineprefix in the project).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(obj2qvr_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${obj2qvr_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${obj2qvr_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${obj2qvr_triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${obj2qvr_triple})
# Build tools come from this machine; headers, libraries and CMake packages
# only from the target's tree, never the host's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLL needed at run time: libstdc++, libgcc and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  get_filename_component(obj2qvr_wine_run "${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run" ABSOLUTE)
  find_program(obj2qvr_wine NAMES wine64 wine PATHS /usr/lib/wine NO_CACHE)
  if(obj2qvr_wine AND EXISTS "${obj2qvr_wine_run}")
    set(CMAKE_CROSSCOMPILING_EMULATOR "${obj2qvr_wine_run}")
  endif()
endif()
