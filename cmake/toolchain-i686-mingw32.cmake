# Cross-compiles for 32-bit Windows with Debian's mingw-w64.
# The posix thread-model compiler is used throughout: GoogleTest needs its std::mutex,
# and everything is linked statically so nothing but system DLLs is imported.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(TOOLCHAIN_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER   ${TOOLCHAIN_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TOOLCHAIN_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER  ${TOOLCHAIN_PREFIX}-windres)
set(CMAKE_DLLTOOL      ${TOOLCHAIN_PREFIX}-dlltool)
# Splits the symbols off the shipped binaries (cmake/split_debug.cmake).
set(CMAKE_OBJCOPY      ${TOOLCHAIN_PREFIX}-objcopy)

set(CMAKE_FIND_ROOT_PATH /usr/${TOOLCHAIN_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages are looked for in the sysroot and where CMAKE_PREFIX_PATH points, so
# that a host project built with this file finds an installed vssshare package.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
