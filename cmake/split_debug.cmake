# Release binaries ship what they run and nothing a debugger alone reads. The
# static GCC and MinGW runtimes bring their DWARF into every image, and the
# linker writes a COFF symbol table of every function: after each link both
# move to <binary>.debug beside it, and the binary gets a .gnu_debuglink
# section that names that file and carries its CRC32, which is where gdb looks
# for them.
#
#   vssshare_split_debug(<target> DESTINATION <folder the target installs to>)
#
# The split runs as a step of the target's own link, so the target file is the
# stripped binary that the tests load and the package installs, and
# <binary>.debug installs beside it.
#
# The target's own code also keeps its call-frame information out of the
# binary. GCC would put it in .eh_frame, loaded with the image, but nothing in
# these binaries throws (they build with -fno-exceptions; code built with
# exceptions still gets the tables its exceptions need) nor walks its own stack,
# so only a debugger unwinds their frames: with -fno-asynchronous-unwind-tables
# and -g1 the same information goes to .debug_frame, with line tables, into the
# .debug file. Neither flag changes the code. The static runtime's objects come
# compiled with their .eh_frame (under 2 KB), and it stays: its start-up code
# registers the section with a dynamic libgcc a host may have loaded, so the
# section must exist.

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
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:C,CXX>:-fno-asynchronous-unwind-tables -g1>)
  set(binary $<TARGET_FILE:${target}>)
  # --only-keep-debug first, from the full image, symbols included; then
  # --strip-all drops the debug sections and the symbols, and
  # --add-gnu-debuglink records the debug file's name (without its folder) and
  # CRC32. gdb reads the symbols from the .debug file through the link.
  #
  # What stays of the symbol table is its string table, 29 bytes: the header's
  # symbol pointer names where it starts, the symbol count is 0. A section name
  # longer than eight characters (.gnu_debuglink, .eh_frame) is written
  # "/<offset>" into that table, and binutils finds the table only through the
  # pointer: with the pointer zeroed as well, objdump and gdb reject the file as
  # not a PE image. Wine's debugger reads the table only when the symbol count
  # is not 0, so it sees no link and names the exports only; gdb does. (Wine
  # 8.0 named no more with the symbols kept: it found the link, but reads DWARF
  # up to version 4, and GCC writes 5.)
  #
  # objcopy stamps each PE file it writes with the current time, or with
  # SOURCE_DATE_EPOCH when that is set: 0, as the link left it
  # (--no-insert-timestamp), so that a build of the same sources gives the same
  # bytes whenever it runs. It writes the header's checksum afresh.
  set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 ${VSSSHARE_OBJCOPY})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${objcopy} --only-keep-debug ${binary} ${binary}.debug
    COMMAND ${objcopy} --strip-all --add-gnu-debuglink=${binary}.debug ${binary}
    COMMENT "Moving the symbols of ${target} into a .debug file beside it"
    VERBATIM)
  install(FILES ${binary}.debug DESTINATION ${ARG_DESTINATION})
endfunction()
