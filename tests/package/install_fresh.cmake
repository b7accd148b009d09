# Installs the build into a fresh <build>/install, so that the package tests
# see exactly what the install rules put there and nothing left from before.
#   cmake -DBUILD=<build folder> -P install_fresh.cmake
file(REMOVE_RECURSE ${BUILD}/install)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${BUILD}/install
                RESULT_VARIABLE result TIMEOUT 300)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()
