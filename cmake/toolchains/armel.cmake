# Builds for Debian's armel with g++-arm-linux-gnueabi.
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(OSTREVANE_CROSS_TRIPLET arm-linux-gnueabi)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
