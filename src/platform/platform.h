// Windows object services: every kernel32/advapi32 call on named objects and
// DOS devices lives here, each reduced to the one result its caller needs.
#ifndef VSSSHARE_PLATFORM_H
#define VSSSHARE_PLATFORM_H

#include <windows.h>
#include <stdint.h>

// A mapped named section.
struct SharedSection {
  HANDLE Handle;    // null when the section could not be had or mapped
  void *View;       // null when the section could not be had or mapped
  bool MapTried;    // the section was had, so a map was attempted
  bool Existed;     // the section was there before this call
};

// The creates below give the account `creator` (a SID: the process's own,
// see ReadTokenUser) full rights on what they make; with none they make
// nothing.

// Creates the named mutex (not owned) or opens it when it exists. Null on failure.
HANDLE CreateSharedMutex(const char *name, const void *creator);
// Opens an existing named mutex with the rights that waiting on it needs. Null on failure.
HANDLE OpenSharedMutex(const char *name);

// Creates a page-file section of `bytes` or opens an existing one, and maps it
// for reading and writing. On a failed map the handle is closed: Handle and View are null.
SharedSection CreateSharedSection(const char *name, DWORD bytes, const void *creator);
// Opens an existing named section and maps `bytes` of it, with the same failure rule.
SharedSection OpenSharedSection(const char *name, DWORD bytes);

// Waits on the mutex without a time limit. An abandoned mutex counts as
// acquired, and `abandoned` tells the caller that the last holder died
// holding it. 0, or the Win32 error of the failed wait.
DWORD LockShared(HANDLE mutex, bool *abandoned);
void UnlockShared(HANDLE mutex);

// Wide characters of a kernel device path, terminator included.
const int kDevicePathChars = 262;

// Defines "0:" to a kernel device path, as a raw target path. 0, or the
// Win32 error of the failed definition.
DWORD DefineExposureDevice(const wchar_t *kernelPath);
// Removes the definition of "0:" to `kernelPath` while it is what "0:"
// names here, and nothing else. 0, or the Win32 error; ERROR_FILE_NOT_FOUND
// when "0:" no longer names that device.
DWORD RemoveExposureDeviceIfItNames(const wchar_t *kernelPath);
// What "0:" names for this process, as its lookups resolve it (its logon
// session's definitions first, then the global ones): nothing, the device
// `kernelPath` (null: nothing is asked for, any mapping is another), or
// anything else. For anything but the copy's path `error` says why it is
// not: VSSSHARE_CAUSE_DEVICE_IN_USE's ERROR_ALREADY_EXISTS when it names
// something else, or the error of a look-up that failed.
enum ExposureLookup { kExposureUndefined, kExposureNamesPath, kExposureNamesOther };
ExposureLookup LookUpExposureDevice(const wchar_t *kernelPath, DWORD *error);
// Removes the definition of "0:" to `kernelPath`. 0, or the Win32 error.
DWORD RemoveExposureDeviceTo(const wchar_t *kernelPath);
// Every mapping of "0:" as this process sees it, the current one first:
// Windows keeps a name's earlier mappings under a later one (a LocalSystem
// process defines over a name that exists). Each terminated; a target that
// does not fit a device path is cut short, and so not taken for a device
// path of the library's. The count, 0 when "0:" is undefined or the
// look-up failed (`error` then says which: ERROR_FILE_NOT_FOUND, or the
// failure, ERROR_INSUFFICIENT_BUFFER for a list longer than any of ours).
const int kMostMappings = 8;
int ReadExposureMappings(wchar_t mappings[kMostMappings][kDevicePathChars], DWORD *error);

// A process's proof of life: a named event only it holds, which every
// account may open for SYNCHRONIZE. Null when it cannot be made, or when an
// object of that name exists already.
HANDLE CreateLivenessProof(const char *name, const void *creator);
// True only when no object of that name exists: its maker has let go of it.
// A handle this look opened and could not close again is handed back in
// `unclosed`: it keeps the object alive for as long as the process runs.
bool LivenessProofGone(const char *name, HANDLE *unclosed);

// The process's token: the account it runs as.
struct TokenUserBuffer {
  DWORD Bytes[(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE) / sizeof(DWORD) + 1];
  const TOKEN_USER *User() const { return reinterpret_cast<const TOKEN_USER *>(Bytes); }
};
bool ReadTokenUser(TokenUserBuffer *out);

// The DOS device namespace the process's definitions go to, named by its
// logon session: kGlobalNamespace for LocalSystem, whose definitions are
// global; {0, 0} when the token cannot tell.
struct DosNamespace {
  uint32_t Low;
  uint32_t High;
};
const uint32_t kGlobalNamespace = 0x3E7;  // LocalSystem's logon session
DosNamespace CallerDosNamespace();

// 0 on 32-bit Windows XP, the one edition whose layout of the shadow copy
// requester interfaces the library binds; otherwise ERROR_NOT_SUPPORTED, or
// the error of a check that failed.
DWORD UnsupportedEdition();

// The thread's last-error value after a failed call; a call that failed
// without setting one still reports a failure.
DWORD ErrorOfFailedCall();
// Sets the thread's last-error value the host reads after an export.
void SetCallerError(DWORD cause);

// Who uses a shadow copy (copy_use.cpp). kCopyUse: every process that uses
// the copy holds it; kCopyRead: every process that reads it through a
// definition of "0:" that it did not make.
enum CopyUseKind { kCopyUse, kCopyRead };
// A handle to the copy's event of that kind, made or opened; null with the
// error when there is none (a path that is not a shadow copy's device, or
// an object of that name this process may not open).
HANDLE HoldCopyUse(CopyUseKind kind, const wchar_t *devicePath, const void *creator, DWORD *error);
// Whether a process other than this one holds the copy's event: asked of
// `held`, this process's own handle, or by name without one. True when the
// kernel cannot tell; false for a path that is not a shadow copy's device,
// which no other process can have verified.
bool CopyUsedElsewhere(CopyUseKind kind, HANDLE held, const wchar_t *devicePath);

// Whether some handle to `handle`'s object is not this one: another
// process (or another handle of this one) has it open. The kernel's own
// count of the object's handles says so; true when it cannot be read.
bool ObjectOpenElsewhere(HANDLE handle);

// False when the handle could not be closed; most callers need not know.
bool CloseObject(HANDLE handle);
void UnmapView(void *view);

// The DOS device name under which the shadow copy is read.
const wchar_t kExposureDeviceName[] = L"0:";

// Size of the shared record's section.
const DWORD kSharedSectionBytes = 1024;


#endif
