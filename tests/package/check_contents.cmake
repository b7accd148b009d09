# The install tree holds exactly the package and nothing of the tests, the
# stand-in service or GoogleTest, and the files are the ones the build made.
#   cmake -DBUILD=<build> -DSOURCE=<source> -DHAS_SNAPRUN=<0|1> -P check_contents.cmake
set(prefix ${BUILD}/install)
set(expected
  bin/vssshare.dll
  bin/vssshare.dll.debug
  include/vssshare.h
  include/vssshare.hpp
  lib/cmake/vssshare/vssshareConfig.cmake
  lib/cmake/vssshare/vssshareConfigVersion.cmake
  lib/libvssshare.dll.a
  lib/vssshare.def
  lib/vssshare.lib)
if(HAS_SNAPRUN)
  list(APPEND expected bin/snaprun.exe bin/snaprun.exe.debug)
endif()
list(SORT expected)

set(failures "")
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
list(SORT installed)
if(NOT installed STREQUAL expected)
  set(extra ${installed})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  list(REMOVE_ITEM missing ${installed})
  string(APPEND failures "\n  installed but not part of the package: ${extra}\n  missing: ${missing}")
endif()

# Installed file -> the file the build or the sources hold.
set(origins
  bin/vssshare.dll=${BUILD}/bin/vssshare.dll
  bin/vssshare.dll.debug=${BUILD}/bin/vssshare.dll.debug
  include/vssshare.h=${SOURCE}/include/vssshare.h
  include/vssshare.hpp=${SOURCE}/include/vssshare.hpp
  lib/libvssshare.dll.a=${BUILD}/lib/libvssshare.dll.a
  lib/vssshare.def=${SOURCE}/src/vssshare.def
  lib/vssshare.lib=${BUILD}/lib/vssshare.lib)
if(HAS_SNAPRUN)
  list(APPEND origins bin/snaprun.exe=${BUILD}/bin/snaprun.exe
                      bin/snaprun.exe.debug=${BUILD}/bin/snaprun.exe.debug)
endif()
foreach(pair ${origins})
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 file)
  list(GET pair 1 origin)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${prefix}/${file} ${origin}
                  RESULT_VARIABLE different)
  if(different)
    string(APPEND failures "\n  ${file} is not ${origin}")
  endif()
endforeach()

# The package can be moved: its CMake files name no folder of this machine.
foreach(file lib/cmake/vssshare/vssshareConfig.cmake lib/cmake/vssshare/vssshareConfigVersion.cmake)
  if(EXISTS ${prefix}/${file})
    file(READ ${prefix}/${file} text)
    foreach(folder ${BUILD} ${SOURCE})
      string(FIND "${text}" "${folder}" at)
      if(NOT at EQUAL -1)
        string(APPEND failures "\n  ${file} names ${folder}")
      endif()
    endforeach()
  endif()
endforeach()

# The version file: 1.0.0.1, same major version, and 32-bit hosts only (a
# 64-bit host is turned away as unsuitable, whatever the version says).
set(cases
  "1.0|4|TRUE|FALSE"
  "1.0.0.1|4|TRUE|FALSE"
  "0.9|4|FALSE|FALSE"
  "1.0.0.2|4|FALSE|FALSE"
  "2.0|4|FALSE|FALSE"
  "1.0|8|-|TRUE")
foreach(case ${cases})
  string(REPLACE "|" ";" case "${case}")
  list(GET case 0 PACKAGE_FIND_VERSION)
  list(GET case 1 CMAKE_SIZEOF_VOID_P)
  list(GET case 2 compatible)
  list(GET case 3 unsuitable)
  string(REPLACE "." ";" parts "${PACKAGE_FIND_VERSION}")
  list(GET parts 0 PACKAGE_FIND_VERSION_MAJOR)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
  set(PACKAGE_VERSION_UNSUITABLE FALSE)
  include(${prefix}/lib/cmake/vssshare/vssshareConfigVersion.cmake)
  if(NOT PACKAGE_VERSION MATCHES "^1\\.0\\.0\\.1( |$)")
    string(APPEND failures "\n  the package says version ${PACKAGE_VERSION}")
  endif()
  if(compatible STREQUAL "-")
    set(compatible ${PACKAGE_VERSION_COMPATIBLE})
  endif()
  if(NOT PACKAGE_VERSION_COMPATIBLE STREQUAL compatible OR NOT PACKAGE_VERSION_UNSUITABLE STREQUAL unsuitable)
    string(APPEND failures "\n  version ${PACKAGE_FIND_VERSION} asked by a ${CMAKE_SIZEOF_VOID_P}-byte host: "
           "compatible ${PACKAGE_VERSION_COMPATIBLE}, unsuitable ${PACKAGE_VERSION_UNSUITABLE}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "The install tree ${prefix} is not the package:${failures}")
endif()
message(STATUS "The install tree holds exactly the package")
