// The shadow copy's life in snaprun: start or join, keep for others, end.
#ifndef SNAPRUN_SESSION_H
#define SNAPRUN_SESSION_H

#include "library.h"

// Makes or joins the shadow copy of `letter` (`join`: only joins one in use).
// On success returns 0 and the root of the frozen volume ("0:\") in `root`,
// which has room for 4 characters; otherwise prints why and returns
// snaprun's exit code for it.
int StartShadowCopy(const VssShare &library, char letter, bool join, wchar_t *root);

// Gives back this process's use of the shadow copy. When other processes
// still use the copy this process made, says so and waits for them (an
// interrupt stops the wait). Returns 0, or the exit code for a failure it
// has printed.
int EndShadowCopy(const VssShare &library, char letter);

// Prints which drive is shadow-copied and by how many processes.
void PrintStatus(const VssShare &library);

#endif
