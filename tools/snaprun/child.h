// The command snaprun runs while the shadow copy is exposed.
#ifndef SNAPRUN_CHILD_H
#define SNAPRUN_CHILD_H

#include <windows.h>

// Starts the command line the way a shell would: the program is looked for
// along the usual search path, and the command shares snaprun's console,
// standard handles and environment. Null on failure, with the error in
// `error`. CreateProcessW may write into `commandLine`.
HANDLE StartCommand(wchar_t *commandLine, DWORD *error);

// Waits for the command to exit or for `interrupt` to be signalled;
// true when the command exited.
bool WaitForCommand(HANDLE process, HANDLE interrupt);

// After Ctrl+C and the like: the command got the same console event and
// gets a few seconds to stop by itself before it is terminated. Waits until
// it is gone.
void StopCommand(HANDLE process);

DWORD CommandExitCode(HANDLE process);

#endif
