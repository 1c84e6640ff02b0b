# 64-bit ARM, little-endian, long double as IEEE quad: Debian's g++-aarch64-linux-gnu.
set(obj2qvr_triple aarch64-linux-gnu)
set(obj2qvr_processor aarch64)
set(obj2qvr_qemu_name aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
