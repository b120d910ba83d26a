# Builds for Debian's amd64 with g++-x86_64-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OSTREVANE_CROSS_TRIPLET x86_64-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
