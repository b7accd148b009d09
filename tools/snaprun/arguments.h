// snaprun's options: what to do, with which objects, for which volume.
#ifndef SNAPRUN_ARGUMENTS_H
#define SNAPRUN_ARGUMENTS_H

#include "command_line.h"
#include "text.h"

enum Action { kRun, kStatus, kHelp, kVersion, kUsageError };

struct Options {
  Action action;
  int mode;            // VSS_Init mode: VSSSHARE_MODE_LOCAL, _GLOBAL or _OPEN_GLOBAL
  char letter;         // kRun: 'A'..'Z'
  char alias;          // kRun: --as, 'A'..'Z'; 0: none
  bool quiet;          // no progress lines, only warnings and errors
  bool json;           // kStatus: one JSON object instead of lines
  DWORD timeoutSeconds;  // kRun: give up a start not ready after this long; 0: wait for it
  size_t commandIndex; // kRun: index of the command's program in the arguments
  Line error;          // kUsageError: what is wrong
};

// Reads snaprun's arguments into `options`.
void ParseArguments(const ArgumentList &arguments, Options *options);

// Prints the text of --help to standard output.
void PrintUsage();

#endif
