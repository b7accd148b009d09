# Builds a host project against the installed package, as its own CMake
# project, and runs the host under Wine beside the stand-in service.
#   cmake -DHOST_SOURCE=<project> -DHOST_BUILD=<folder> -DHOST_EXE=<program name>
#         -DTOOLCHAIN=<file> -DPREFIX=<install tree> -DSTANDIN=<vssapi.dll>
#         -DBUILD=<main build folder> -DWINE_RUN=<scripts/wine-run>
#         [-DHOST_ARGS=<more configure arguments, separated by |>] -P run_host.cmake
function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output
                  TIMEOUT 300)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${what} failed (${result}):\n${output}")
  endif()
  message(STATUS "${what}: done")
endfunction()

file(REMOVE_RECURSE ${HOST_BUILD})
string(REPLACE "|" ";" host_args "${HOST_ARGS}")
run("Configuring ${HOST_SOURCE}"
    ${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${HOST_BUILD} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
    -DCMAKE_PREFIX_PATH=${PREFIX} -DCMAKE_BUILD_TYPE=Release ${host_args})
# On every processor: the build of a host project with GoogleTest in it
# takes longer than any test the suite runs beside it.
cmake_host_system_information(RESULT processors QUERY NUMBER_OF_LOGICAL_CORES)
run("Building ${HOST_EXE}" ${CMAKE_COMMAND} --build ${HOST_BUILD} --parallel ${processors})

# The host project copied vssshare.dll beside the program; it must be the installed one.
set(program ${HOST_BUILD}/${HOST_EXE})
get_filename_component(folder ${program} DIRECTORY)
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${folder}/vssshare.dll ${PREFIX}/bin/vssshare.dll
                RESULT_VARIABLE different)
if(different)
  message(FATAL_ERROR "${folder}/vssshare.dll is not the installed DLL")
endif()
file(COPY ${STANDIN} DESTINATION ${folder})

execute_process(COMMAND env BUILD_DIR=${BUILD} bash ${WINE_RUN} ${program}
                WORKING_DIRECTORY ${folder} RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE output TIMEOUT 120)
message("${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${HOST_EXE} exited with ${result}")
endif()
