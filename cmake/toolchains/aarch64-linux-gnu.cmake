set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(DRELK_DEBIAN_ARCH arm64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
