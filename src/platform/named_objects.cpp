// Named mutex and named section.
#include "platform.h"
#include <winternl.h>
#include "object_security.h"

HANDLE CreateSharedMutex(const char *name, const void *creator) {
  ObjectSecurity security;
  if (!MakeObjectSecurity(&security, creator, MUTEX_ALL_ACCESS, kMutexUseRights)) return NULL;
  HANDLE mutex = CreateMutexA(&security.Attributes, FALSE, name);
  // Another account made it: our access list grants us only what use needs,
  // which the create's request for full access exceeds.
  if (mutex == NULL && GetLastError() == ERROR_ACCESS_DENIED) return OpenSharedMutex(name);
  return mutex;
}

HANDLE OpenSharedMutex(const char *name) {
  return OpenMutexA(kMutexUseRights, FALSE, name);
}

namespace {

SharedSection MapSection(HANDLE handle, bool existed, DWORD bytes) {
  SharedSection section = {NULL, NULL, false, existed};
  if (handle == NULL) return section;
  section.MapTried = true;
  void *view = MapViewOfFile(handle, FILE_MAP_WRITE, 0, 0, bytes);
  if (view == NULL) {
    CloseObject(handle);
    return section;
  }
  section.Handle = handle;
  section.View = view;
  return section;
}

HANDLE OpenSectionHandle(const char *name) {
  return OpenFileMappingA(FILE_MAP_WRITE, FALSE, name);
}

}  // namespace

SharedSection CreateSharedSection(const char *name, DWORD bytes, const void *creator) {
  SharedSection none = {NULL, NULL, false, false};
  ObjectSecurity security;
  if (!MakeObjectSecurity(&security, creator, SECTION_ALL_ACCESS, kSectionUseRights)) return none;
  HANDLE handle = CreateFileMappingA(INVALID_HANDLE_VALUE, &security.Attributes, PAGE_READWRITE,
                                     0, bytes, name);
  // Read at once: the map below may change the last-error value.
  DWORD error = GetLastError();
  if (handle == NULL && error == ERROR_ACCESS_DENIED) {
    // Made by another account, so it exists and holds its record.
    return MapSection(OpenSectionHandle(name), true, bytes);
  }
  return MapSection(handle, handle != NULL && error == ERROR_ALREADY_EXISTS, bytes);
}

SharedSection OpenSharedSection(const char *name, DWORD bytes) {
  return MapSection(OpenSectionHandle(name), true, bytes);
}

DWORD LockShared(HANDLE mutex, bool *abandoned) {
  DWORD waited = WaitForSingleObject(mutex, INFINITE);
  if (waited == WAIT_FAILED) return ErrorOfFailedCall();
  *abandoned = waited == WAIT_ABANDONED;
  return 0;
}

void UnlockShared(HANDLE mutex) { ReleaseMutex(mutex); }

bool ObjectOpenElsewhere(HANDLE handle) {
  PUBLIC_OBJECT_BASIC_INFORMATION info;
  if (NtQueryObject(handle, ObjectBasicInformation, &info, sizeof info, NULL) < 0) return true;
  return info.HandleCount != 1;
}

bool CloseObject(HANDLE handle) { return CloseHandle(handle) != FALSE; }

void UnmapView(void *view) { UnmapViewOfFile(view); }
