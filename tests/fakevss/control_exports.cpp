// The functions tests drive the stand-in with (fakevss_control.h).
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <string>
#include "fakevss_internal.h"

using namespace fakevss;

extern "C" {

void __cdecl FakeVss_Reset(void) {
  RemoveFrozenLeftovers();
  ResetSharedState();
}

// All arguments are checked before the lock is taken, so a refused call leaves the step's earlier
// fault armed. `nth` must be at least 1 even when the kind is FAKEVSS_FAULT_NONE.
int __cdecl FakeVss_SetFaultAt(int step, int kind, long value, int nth, int always) {
  if (step < 0 || step >= FAKEVSS_STEP_COUNT || !FaultApplies(step, kind) || nth < 1) return -1;
  StateLock lock;
  FaultSlot &slot = lock->Faults[step];
  slot.Kind = kind;
  slot.Value = value;
  // Disarming stores 0 whatever `nth` was; an armed fault starts at 1 or more, 1 meaning the next
  // call.
  slot.Countdown = kind == FAKEVSS_FAULT_NONE ? 0 : nth;
  slot.Always = always != 0;
  return 0;
}

int __cdecl FakeVss_SetFault(int step, int kind, long value, int always) {
  return FakeVss_SetFaultAt(step, kind, value, 1, always);
}

int __cdecl FakeVss_SetDeviceName(const wchar_t *name) {
  // A length equal to kDeviceNameChars is refused too, which leaves room for the terminator that
  // wcscpy writes below.
  if (name != NULL && wcslen(name) >= static_cast<size_t>(kDeviceNameChars)) return -1;
  StateLock lock;
  if (name == NULL) {
    lock->NameMode = kNumberedName;
    return 0;
  }
  wcscpy(lock->DeviceName, name);
  lock->NameMode = kChosenName;
  return 0;
}

void __cdecl FakeVss_SetDeviceNameNull(void) {
  StateLock lock;
  lock->NameMode = kNullName;
}

int __cdecl FakeVss_SetFrozenFolder(const wchar_t *folder) {
  if (folder == NULL) {
    StateLock lock;
    lock->FrozenOn = 0;
    return 0;
  }
  if (!FrozenCopiesAvailable()) return -1;
  wchar_t full[kFrozenSourceChars];
  DWORD length = GetFullPathNameW(folder, kFrozenSourceChars, full, NULL);
  // GetFullPathNameW returns 0 on failure and the size it needs when the buffer is too small; in
  // both cases `full` holds no usable path.
  if (length == 0 || length >= static_cast<DWORD>(kFrozenSourceChars)) return -1;
  // "C:\" and "C:\data\" alike: names are added with a backslash of their own.
  while (length > 0 && full[length - 1] == L'\\') full[--length] = 0;
  // The backslash goes back on for this check: stripped, "C:\" has become "C:", which names the
  // current directory of that drive instead of its root.
  DWORD attributes = GetFileAttributesW((std::wstring(full) + L"\\").c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return -1;
  StateLock lock;
  wcscpy(lock->FrozenSource, full);
  lock->FrozenOn = 1;
  return 0;
}

int __cdecl FakeVss_SetFrozenLetter(wchar_t letter) {
  if (letter == 0) {
    StateLock lock;
    lock->FrozenLetter = 0;
    return 0;
  }
  // The letter is kept in lower case: 'X' is stored as 'x'.
  if (letter >= L'A' && letter <= L'Z') letter = static_cast<wchar_t>(letter - L'A' + L'a');
  // A drive of the prefix is never linked over, nor removed with the link.
  if (letter < L'a' || letter > L'z' || !FrozenCopiesAvailable() || DosDevicesHasLetter(letter)) return -1;
  StateLock lock;
  lock->FrozenLetter = letter;
  return 0;
}

int __cdecl FakeVss_GetFrozenLinkPath(wchar_t *buffer, int size) { return FrozenLinkPath(buffer, size); }

int __cdecl FakeVss_WaitBlocked(unsigned long timeoutMs) { return WaitForBlocked(timeoutMs) ? 1 : 0; }

void __cdecl FakeVss_Unblock(void) { SignalUnblock(); }

void __cdecl FakeVss_GetCounters(FakeVssCounters *counters) {
  if (counters == NULL) return;
  // The lock is held for the whole copy, so the counters all belong to one moment.
  StateLock lock;
  *counters = lock->Counters;
}

long __cdecl FakeVss_GetRefCount(const char *object) {
  if (object == NULL || (object[0] != 'C' && object[0] != 'A')) return -1;
  char *end = NULL;
  long number = strtol(object + 1, &end, 10);
  // "C12" gives 12; "C", "C1x" and "C0" give -1. The upper bound keeps the array index below in
  // range.
  if (end == object + 1 || *end != 0 || number < 1 || number > kTrackedObjects) return -1;
  StateLock lock;
  bool components = object[0] == 'C';
  long created = components ? lock->Counters.ComponentsCreated : lock->Counters.AsyncCreated;
  // A number not handed out since the last reset is unknown, so it gives -1 and not a count.
  if (number > created) return -1;
  return components ? lock->ComponentRefs[number] : lock->AsyncRefs[number];
}

int __cdecl FakeVss_GetLog(char *buffer, int size) { return CopyLog(buffer, size); }

// Only the log is emptied: the counters, LogLinesDropped included, keep their values.
void __cdecl FakeVss_ClearLog(void) {
  StateLock lock;
  lock->LogLength = 0;
  lock->LogFull = 0;
  lock->Log[0] = 0;
}

// The text goes in as an argument, so a percent sign in it is not read as a format.
void __cdecl FakeVss_Note(const char *text) { LogLine("NOTE %s", text != NULL ? text : ""); }

}  // extern "C"
