# Release binaries ship without debug sections. The static GCC and MinGW
# runtimes bring their DWARF into every image (three quarters of the DLL's
# bytes), so after each link the debug sections move to <binary>.debug beside
# it, and the binary gets a .gnu_debuglink section that names that file and
# carries its CRC32, which is where gdb and winedbg look for them.
#
#   vssshare_split_debug(<target> DESTINATION <folder the target installs to>)
#
# The split runs as a step of the target's own link, so the target file is the
# stripped binary that the tests load and the package installs, and
# <binary>.debug installs beside it.

# The toolchain's objcopy (the toolchain file names it), which reads and writes
# pei-i386. Without it there is no build, rather than one that quietly ships
# its symbols.
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "the toolchain names no objcopy (CMAKE_OBJCOPY)")
endif()
find_program(VSSSHARE_OBJCOPY NAMES ${CMAKE_OBJCOPY} NO_CACHE)
if(NOT VSSSHARE_OBJCOPY)
  message(FATAL_ERROR "${CMAKE_OBJCOPY} not found: install binutils-mingw-w64-i686")
endif()

function(vssshare_split_debug target)
  cmake_parse_arguments(ARG "" "DESTINATION" "" ${ARGN})
  if(NOT ARG_DESTINATION)
    message(FATAL_ERROR "vssshare_split_debug(${target}) needs DESTINATION <install folder>")
  endif()
  set(binary $<TARGET_FILE:${target}>)
  # --only-keep-debug first, from the full image; then --strip-debug drops the
  # debug sections and --add-gnu-debuglink records the debug file's name
  # (without its folder) and CRC32. The COFF symbol table stays: the link's
  # long section name lives in its string table, and Wine's debugger reads that
  # table only when there are symbols, so --strip-all would hide the link.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${VSSSHARE_OBJCOPY} --only-keep-debug ${binary} ${binary}.debug
    COMMAND ${VSSSHARE_OBJCOPY} --strip-debug --add-gnu-debuglink=${binary}.debug ${binary}
    COMMENT "Moving the symbols of ${target} into a .debug file beside it"
    VERBATIM)
  install(FILES ${binary}.debug DESTINATION ${ARG_DESTINATION})
endfunction()
