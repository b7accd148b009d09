# Zips an installed vssshare package as <OUT>/vssshare-<version>-win32.zip,
# everything under one top folder of the same name:
#   cmake -DBUILD=<build folder> -DPREFIX=<install tree> -DOUT=<folder> -P cmake/vssshare_zip.cmake
# The version is the build's project version. Nothing is built: the zip holds
# the install tree exactly as it is.
#
# The same tree gives the same zip, byte for byte, whoever makes it, wherever
# and whenever: the entries go in sorted order rather than the order the disk
# lists them in; every entry is dated 1 January 1980, 00:00, the earliest date
# a zip entry holds, which says it has none (zip writes local time: here
# always UTC); the binaries and the folders are rwxr-xr-x, the other files
# rw-r--r--, whatever the umask; and zip -X stores no owner, no group and no
# other times.
foreach(variable BUILD PREFIX OUT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "vssshare_zip.cmake needs -D${variable}=...")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${PREFIX}")
  message(FATAL_ERROR "no install tree at ${PREFIX}")
endif()

file(STRINGS "${BUILD}/CMakeCache.txt" version REGEX "^CMAKE_PROJECT_VERSION:")
string(REGEX REPLACE "^[^=]*=" "" version "${version}")
if(NOT version MATCHES "^[0-9]+(\\.[0-9]+)*$")
  message(FATAL_ERROR "no project version in ${BUILD}/CMakeCache.txt")
endif()
set(name vssshare-${version}-win32)

set(stage "${OUT}/_zip-stage")
file(REMOVE_RECURSE "${stage}")
file(MAKE_DIRECTORY "${stage}")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(runnable ${readable} OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
file(COPY "${PREFIX}/" DESTINATION "${stage}/${name}"
     FILE_PERMISSIONS ${readable} DIRECTORY_PERMISSIONS ${runnable}
     PATTERN "*.dll" PERMISSIONS ${runnable}
     PATTERN "*.exe" PERMISSIONS ${runnable})
file(GLOB_RECURSE entries LIST_DIRECTORIES true RELATIVE "${stage}" "${stage}/${name}/*")
list(APPEND entries "${name}")
list(SORT entries)
list(JOIN entries "\n" listing)
file(WRITE "${OUT}/_zip-entries" "${listing}\n")

file(REMOVE "${OUT}/${name}.zip")
execute_process(COMMAND touch -h -d @315532800 ${entries} WORKING_DIRECTORY "${stage}" RESULT_VARIABLE touched)
# -@: the listed entries, in their order; a folder listed is an entry of its
# own, its files are not added through it.
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC zip -q -X -@ "${OUT}/${name}.zip"
                WORKING_DIRECTORY "${stage}" INPUT_FILE "${OUT}/_zip-entries" RESULT_VARIABLE result)
file(REMOVE_RECURSE "${stage}" "${OUT}/_zip-entries")
if(NOT touched EQUAL 0 OR NOT result EQUAL 0)
  message(FATAL_ERROR "could not write ${OUT}/${name}.zip")
endif()
message(STATUS "Packaged ${OUT}/${name}.zip")
