# IBM Z, big-endian, long double as IEEE quad: Debian's g++-s390x-linux-gnu.
set(obj2qvr_triple s390x-linux-gnu)
set(obj2qvr_processor s390x)
set(obj2qvr_qemu_name s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
