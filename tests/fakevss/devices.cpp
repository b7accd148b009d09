// The kernel device of each shadow copy. On Windows the shadow copy
// provider makes "\Device\HarddiskVolumeShadowCopy<N>" with the copy and
// deletes it when the copy ends; processes ask whether a device still
// exists by opening it. Wine has no such devices, but its object manager
// is real: a symbolic link object of that name (to "\Device\Null", so that
// it opens) lives exactly as long as the handle this process keeps, so the
// device ends with the copy's requester object, or with the process that
// holds it when that process dies, as a real copy does.
//
// A copy the service has not finished deleting keeps its device a while
// after its end: with the deletion lag on, an ended copy's device stays
// until FakeVss_FinishDeletions (or a minute at most).
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <winternl.h>
#include "fakevss_internal.h"

extern "C" NTSTATUS NTAPI NtCreateSymbolicLinkObject(PHANDLE link, ACCESS_MASK access,
                                                     POBJECT_ATTRIBUTES attributes, PUNICODE_STRING target);

namespace fakevss {
namespace {

const ACCESS_MASK kSymbolicLinkAllAccess = 0xF0001;

void Unicode(UNICODE_STRING *out, const wchar_t *text) {
  out->Length = static_cast<USHORT>(wcslen(text) * sizeof(wchar_t));
  out->MaximumLength = out->Length;
  out->Buffer = const_cast<wchar_t *>(text);
}

std::wstring DeletionsEventName(LONG generation) {
  wchar_t name[64];
  _snwprintf(name, 64, L"FakeVssDeletionsFinished.%ld", generation);
  name[63] = 0;
  return name;
}

void ForgetDevice(int number) {
  StateLock lock;
  if (number >= 1 && number <= kTrackedObjects) lock->DeviceLetters[number] = 0;
}

struct Lingering {
  HANDLE Link;
  HANDLE Finished;
  int Number;
};

DWORD WINAPI FinishDeletionLater(void *parameter) {
  Lingering *device = static_cast<Lingering *>(parameter);
  WaitForSingleObject(device->Finished, 60 * 1000);
  ForgetDevice(device->Number);
  CloseHandle(device->Link);
  CloseHandle(device->Finished);
  delete device;
  return 0;
}

}  // namespace

void MakeCopyDevice(Components *owner) {
  int number = owner->CopyNumber;
  if (number < 1) return;
  wchar_t name[64];
  _snwprintf(name, 64, L"\\Device\\HarddiskVolumeShadowCopy%d", number);
  name[63] = 0;
  UNICODE_STRING linkName, target;
  Unicode(&linkName, name);
  Unicode(&target, L"\\Device\\Null");
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &linkName, OBJ_CASE_INSENSITIVE, NULL, NULL);
  HANDLE link = NULL;
  NTSTATUS status = NtCreateSymbolicLinkObject(&link, kSymbolicLinkAllAccess, &attributes, &target);
  if (status < 0) {
    LogLine("DEVICE %ls not made: 0x%08lX", name, static_cast<unsigned long>(status));
    return;
  }
  owner->Device = link;
  StateLock lock;
  if (number <= kTrackedObjects) lock->DeviceLetters[number] = owner->Letter;
}

void EndCopyDevice(Components *owner) {
  HANDLE link = owner->Device;
  owner->Device = NULL;
  if (link == NULL) return;
  LONG lag, generation;
  {
    StateLock lock;
    lag = lock->DeletionLag;
    generation = lock->Generation;
  }
  HANDLE finished = lag ? CreateEventW(NULL, TRUE, FALSE, DeletionsEventName(generation).c_str()) : NULL;
  // The thread that deletes the device later runs this DLL's code: the
  // stand-in stays loaded for the process from now on, whoever unloads it.
  HMODULE self = NULL;
  if (finished != NULL)
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&FinishDeletionLater), &self);
  Lingering *device = new Lingering{link, finished, owner->CopyNumber};
  HANDLE thread = finished != NULL ? CreateThread(NULL, 0, FinishDeletionLater, device, 0, NULL) : NULL;
  if (thread == NULL) {
    ForgetDevice(owner->CopyNumber);
    CloseHandle(link);
    if (finished != NULL) CloseHandle(finished);
    delete device;
    return;
  }
  CloseHandle(thread);
}

}  // namespace fakevss

extern "C" {

void __cdecl FakeVss_SetDeletionLag(int on) {
  fakevss::StateLock lock;
  lock->DeletionLag = on != 0;
}

void __cdecl FakeVss_FinishDeletions(void) {
  LONG generation;
  {
    fakevss::StateLock lock;
    generation = lock->Generation;
  }
  // Set, and left open so that it stays set while this process runs: a copy
  // that ends later in this generation is deleted at once.
  HANDLE finished = CreateEventW(NULL, TRUE, FALSE, fakevss::DeletionsEventName(generation).c_str());
  if (finished != NULL) SetEvent(finished);
}

wchar_t __cdecl FakeVss_DeviceVolume(const wchar_t *kernelPath) {
  static const wchar_t kPrefix[] = L"\\Device\\HarddiskVolumeShadowCopy";
  const size_t prefix = wcslen(kPrefix);
  if (kernelPath == NULL || wcsncmp(kernelPath, kPrefix, prefix) != 0) return 0;
  wchar_t *end = NULL;
  long number = wcstol(kernelPath + prefix, &end, 10);
  if (end == kernelPath + prefix || *end != 0 || number < 1 || number > fakevss::kTrackedObjects) return 0;
  fakevss::StateLock lock;
  return lock->DeviceLetters[number];
}

}  // extern "C"
