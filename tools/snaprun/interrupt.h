// Ctrl+C, Ctrl+Break, console close, logoff and shutdown.
//
// The system calls the console handler on a thread of its own. The handler
// only raises a flag (an event); the main thread, which makes every call into
// vssshare.dll, sees it, stops the command and ends the shadow copy.
#ifndef SNAPRUN_INTERRUPT_H
#define SNAPRUN_INTERRUPT_H

#include <windows.h>

// Creates the flag and installs the console handler. For every event the
// handler raises the flag; for those after which the system ends the process
// (console closed, logoff, shutdown) it also holds the process back until the
// main thread has called CleanedUp, or a few seconds have passed.
bool InstallInterruptHandler();

bool Interrupted();

// Waits up to `milliseconds` for the flag; true when it is raised.
bool WaitForInterrupt(DWORD milliseconds);

// The manual-reset event that is the flag, for waits on it and a process.
HANDLE InterruptEvent();

// The main thread has ended its shadow copy: a held-back handler may let the
// process end.
void CleanedUp();

#endif
