# An MSVC-style toolchain without the Windows SDK: clang-cl compiles for
# i686-pc-windows-msvc and lld-link links, as link.exe would, against
# vssshare.lib. There is no C runtime to link, so the host brings its own
# entry point and calls nothing but vssshare.dll.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)

set(_llvm_bins /usr/lib/llvm-16/bin /usr/lib/llvm-15/bin /usr/lib/llvm-14/bin)
find_program(CMAKE_C_COMPILER NAMES clang-cl PATHS ${_llvm_bins} REQUIRED)
find_program(CMAKE_LINKER NAMES lld-link PATHS ${_llvm_bins} REQUIRED)
find_program(CMAKE_AR NAMES llvm-lib PATHS ${_llvm_bins} REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES llvm-rc PATHS ${_llvm_bins} REQUIRED)
find_program(CMAKE_MT NAMES llvm-mt PATHS ${_llvm_bins} REQUIRED)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)

# Compiler checks compile without linking: there are no default libraries.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_INIT "/GS- /Zl")
# -DVSSSHARE_MSC_VERSION=15.00 has the compiler pass for an older MSVC
# (_MSC_VER 1500, before <stdint.h>), whose hosts the header serves too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VSSSHARE_MSC_VERSION)
if(VSSSHARE_MSC_VERSION)
  string(APPEND CMAKE_C_FLAGS_INIT " -fms-compatibility-version=${VSSSHARE_MSC_VERSION}")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "/nodefaultlib /entry:HostEntry /manifest:no")
