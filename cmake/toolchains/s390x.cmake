# Builds for Debian's s390x with g++-s390x-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(OSTREVANE_CROSS_TRIPLET s390x-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
