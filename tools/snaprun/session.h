// The shadow copy's life in snaprun: start or join, keep for others, end.
#ifndef SNAPRUN_SESSION_H
#define SNAPRUN_SESSION_H

#include "library.h"
#include "text.h"

// Makes or joins the shadow copy of `letter` with the objects of `mode`
// (VSS_Init's; VSSSHARE_MODE_OPEN_GLOBAL only joins one in use),
// saying so in progress lines. On success returns 0 and the root of the
// frozen volume ("0:\") in `root`, which has room for 4 characters;
// otherwise prints why, with the cause, and returns snaprun's exit code for
// it. With `timeoutSeconds` (not 0), a start that has not returned after
// that long, or an interrupt while it runs, ends the process at once with
// the line that says so (exit codes 75 and 71): this call then never returns.
int StartShadowCopy(const VssShare &library, char letter, int mode, DWORD timeoutSeconds, wchar_t *root);

// Gives back this process's use of the shadow copy. When other processes
// still use the copy this process made, says so and waits for them (an
// interrupt stops the wait). Returns 0 when the end was carried out, or the
// exit code that replaces the command's; `problem` receives the line about
// a failure, or the warning about an end carried out with trouble, for the
// caller to print: what explains the exit code comes last.
int EndShadowCopy(const VssShare &library, char letter, Line *problem);


#endif
