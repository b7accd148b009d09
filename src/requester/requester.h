// COM set-up and the conversation with the shadow copy service.
#ifndef VSSSHARE_REQUESTER_H
#define VSSSHARE_REQUESTER_H

#include <windows.h>

// Buffer the caller gives BeginShadowCopy for the kernel device path.
const int kDevicePathChars = 262;

// Initialises COM (multithreaded) and process-wide COM security.
// 0, -1 COM not initialised, -2 security not set.
int SetUpCom();
void TearDownCom();

// Makes a shadow copy of volume `letter` (A-Z) into a pending request and
// writes its kernel device path. The copy the process already holds, if any,
// stays current. On failure nothing new is held: the requester object made
// here is released without reporting completion.
// 0, or -1 to -12 for the step that failed.
int BeginShadowCopy(char letter, wchar_t devicePath[kDevicePathChars]);

// The pending copy is exposed: it becomes the current one, and the copy it
// replaces, no longer reachable, is completed and released.
void KeepShadowCopy();
// The pending copy could not be exposed: complete and release it; the
// current copy stays.
void DropShadowCopy();

// Reports completion of the current copy and releases it. 0, -2, -3.
int EndShadowCopy();

#endif
