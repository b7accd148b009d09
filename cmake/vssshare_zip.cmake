# Zips an installed vssshare package as <OUT>/vssshare-<version>-win32.zip,
# everything under one top folder of the same name:
#   cmake -DBUILD=<build folder> -DPREFIX=<install tree> -DOUT=<folder> -P cmake/vssshare_zip.cmake
# The version is the build's project version. Nothing is built: the zip holds
# the install tree exactly as it is.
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
file(MAKE_DIRECTORY "${stage}/${name}")
file(COPY "${PREFIX}/" DESTINATION "${stage}/${name}")
file(REMOVE "${OUT}/${name}.zip")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf "${OUT}/${name}.zip" --format=zip "${name}"
                WORKING_DIRECTORY "${stage}" RESULT_VARIABLE result)
file(REMOVE_RECURSE "${stage}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "could not write ${OUT}/${name}.zip")
endif()
message(STATUS "Packaged ${OUT}/${name}.zip")
