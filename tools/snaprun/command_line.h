// Windows command lines: splitting snaprun's own, building the command's.
//
// Windows hands a program one string; each program's C runtime splits it.
// snaprun splits its own line the way the Microsoft C runtime does and builds
// the command's line so that the same rules give back every argument
// unchanged: spaces, tabs, quotes, backslashes and empty arguments included.
#ifndef SNAPRUN_COMMAND_LINE_H
#define SNAPRUN_COMMAND_LINE_H

#include <stddef.h>

struct ArgumentList {
  size_t Count;
  wchar_t **Items;  // the program name first
};

// The arguments of a whole command line. The storage comes from the process
// heap and is kept until exit; Count is 0 when there was no memory for it.
ArgumentList SplitCommandLine(const wchar_t *commandLine);

// The command line for arguments [first, Count), each quoted where it must
// be, from the process heap. Null when there was no memory for it.
wchar_t *JoinCommandLine(const ArgumentList &arguments, size_t first);

#endif
