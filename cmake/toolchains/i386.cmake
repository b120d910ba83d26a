# Builds for Debian's i386 with g++-i686-linux-gnu.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(OSTREVANE_CROSS_TRIPLET i686-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
