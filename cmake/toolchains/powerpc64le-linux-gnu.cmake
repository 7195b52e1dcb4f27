set(CMAKE_SYSTEM_PROCESSOR powerpc64le)
set(DRELK_DEBIAN_ARCH ppc64el)
set(DRELK_QEMU_CPU ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
