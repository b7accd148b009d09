# The zip scripts/package makes from the install tree holds that tree file for
# file, under one top folder named with the version.
#   cmake -DBUILD=<build> -DSOURCE=<source> -DOUT=<scratch folder> -P check_zip.cmake
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -DBUILD=${BUILD} -DPREFIX=${BUILD}/install -DOUT=${OUT}
                        -P ${SOURCE}/cmake/vssshare_zip.cmake
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 300)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "vssshare_zip.cmake failed (${result}):\n${output}")
endif()
set(name vssshare-1.0.0.1-win32)
file(GLOB made RELATIVE ${OUT} ${OUT}/*)
if(NOT made STREQUAL "${name}.zip")
  message(FATAL_ERROR "expected ${name}.zip and nothing else; made: ${made}")
endif()

file(MAKE_DIRECTORY ${OUT}/unpacked)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${OUT}/${name}.zip WORKING_DIRECTORY ${OUT}/unpacked
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${name}.zip")
endif()
file(GLOB top RELATIVE ${OUT}/unpacked ${OUT}/unpacked/*)
if(NOT top STREQUAL name)
  message(FATAL_ERROR "the zip's top level is '${top}', not ${name}")
endif()

set(prefix ${BUILD}/install)
file(GLOB_RECURSE installed LIST_DIRECTORIES false RELATIVE ${prefix} ${prefix}/*)
file(GLOB_RECURSE zipped LIST_DIRECTORIES false RELATIVE ${OUT}/unpacked/${name} ${OUT}/unpacked/${name}/*)
list(SORT installed)
list(SORT zipped)
if(NOT installed STREQUAL zipped)
  message(FATAL_ERROR "the zip holds\n  ${zipped}\nthe install tree\n  ${installed}")
endif()
foreach(file ${installed})
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${prefix}/${file} ${OUT}/unpacked/${name}/${file}
                  RESULT_VARIABLE different)
  if(different)
    message(FATAL_ERROR "${file} in the zip differs from the installed one")
  endif()
endforeach()
message(STATUS "${name}.zip holds the install tree")
