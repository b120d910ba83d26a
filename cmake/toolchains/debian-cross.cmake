# Shared part of the toolchain files beside it: Debian's cross compilers
# (g++-TRIPLET, with libc6-dev-ARCH-cross) for the triplet the including
# file names. Only programs run on the build machine; everything the build
# links comes from the cross compiler's own sysroot or from a package
# directory given on the command line (GTest_DIR).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${OSTREVANE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${OSTREVANE_CROSS_TRIPLET}-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
