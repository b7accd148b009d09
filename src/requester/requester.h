// COM set-up and the conversation with the shadow copy service.
#ifndef VSSSHARE_REQUESTER_H
#define VSSSHARE_REQUESTER_H

#include <windows.h>

#include "../platform/platform.h"  // kDevicePathChars: the buffer for the kernel device path

// Initialises COM (multithreaded) and process-wide COM security.
// 0, -1 COM not initialised, -2 security not set.
int SetUpCom();
void TearDownCom();

// Causes the requester gives where no service call has a result to give.
const DWORD kCauseNoMemory = static_cast<DWORD>(E_OUTOFMEMORY);  // the request record
const DWORD kCauseNoObject = static_cast<DWORD>(E_POINTER);      // a call handed back no object
const DWORD kCauseBadDeviceName = static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME));

// BeginShadowCopy's code for an edition of Windows it cannot drive.
const int kEditionRefused = -13;

// Makes a shadow copy of volume `letter` (A-Z) into a pending request and
// writes its kernel device path. The copy the process already holds, if any,
// stays current. On failure nothing new is held: the requester object made
// here is released without reporting completion, and `cause` says why (the
// failing HRESULT, one of the kCause values, or a Win32 error from the
// edition check). 0, or -1 to -13 for the step that failed.
int BeginShadowCopy(char letter, wchar_t devicePath[kDevicePathChars], DWORD *cause);

// The pending copy is exposed: it becomes the current one, and the copy it
// replaces, no longer reachable, is completed and released.
void KeepShadowCopy();
// The pending copy could not be exposed: release it without reporting
// completion (nobody read from it); the current copy stays.
void DropShadowCopy();

// Reports completion of the current copy and releases it. 0, or -2, -3 with
// the failing HRESULT in `cause`.
int EndShadowCopy(DWORD *cause);

#endif
