// Windows object services: every kernel32/advapi32 call on named objects and
// DOS devices lives here, each reduced to the one result its caller needs.
#ifndef VSSSHARE_PLATFORM_H
#define VSSSHARE_PLATFORM_H

#include <windows.h>

// A mapped named section.
struct SharedSection {
  HANDLE Handle;    // null when the section could not be had or mapped
  void *View;       // null when the section could not be had or mapped
  bool MapTried;    // the section was had, so a map was attempted
  bool Existed;     // the section was there before this call
};

// Creates the named mutex (not owned) or opens it when it exists. Null on failure.
HANDLE CreateSharedMutex(const char *name);
// Opens an existing named mutex with the rights that waiting on it needs. Null on failure.
HANDLE OpenSharedMutex(const char *name);

// Creates the 1024-byte page-file section or opens an existing one, and maps it
// for reading and writing. On a failed map the handle is closed: Handle and View are null.
SharedSection CreateSharedSection(const char *name);
// Opens an existing named section and maps it, with the same failure rule.
SharedSection OpenSharedSection(const char *name);

// Waits on the mutex without a time limit. An abandoned mutex counts as
// acquired. 0, or the Win32 error of the failed wait.
DWORD LockShared(HANDLE mutex);
void UnlockShared(HANDLE mutex);

// Defines "0:" to a kernel device path, as a raw target path. 0, or the
// Win32 error of the failed definition.
DWORD DefineExposureDevice(const wchar_t *kernelPath);
// Removes the most recent definition of "0:". 0, or the Win32 error.
DWORD RemoveExposureDevice();

// 0 on 32-bit Windows XP, the one edition whose layout of the shadow copy
// requester interfaces the library binds; otherwise ERROR_NOT_SUPPORTED, or
// the error of a check that failed.
DWORD UnsupportedEdition();

// The thread's last-error value after a failed call; a call that failed
// without setting one still reports a failure.
DWORD ErrorOfFailedCall();
// Sets the thread's last-error value the host reads after an export.
void SetCallerError(DWORD cause);

void CloseObject(HANDLE handle);
void UnmapView(void *view);

// The DOS device name under which the shadow copy is read.
const wchar_t kExposureDeviceName[] = L"0:";

// Size of the shared section.
const DWORD kSharedSectionBytes = 1024;

#endif
