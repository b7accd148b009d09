#include "device_stacks.h"

#include <string.h>
#include <wchar.h>

namespace vsstest {
namespace {

// The test's bounds, not Windows': Windows keeps as many mappings as the
// list's length allows, far more than any test pushes.
const int kDepth = 16;
const int kNameChars = 16;
const int kSlots = 32;
// Longer than any device path, so that a target too long for the library's
// buffers (a test's, an operator's) is kept whole.
const int kTargetChars = 1024;

// One name's list. A slot whose list is empty is free.
struct Slot {
  LONG Space;
  WCHAR Name[kNameChars];
  LONG Count;
  WCHAR Targets[kDepth][kTargetChars];  // the current mapping first
};

struct Table {
  Slot Slots[kSlots];
};

struct Shared {
  HANDLE Mutex;
  Table *Lists;
};

// Opened once and kept for the process's life: the lists live as long as
// some process of the prefix has them open, as long as a test runs.
Shared &Stacks() {
  static Shared *shared = NULL;
  if (shared == NULL) {
    Shared *made = new Shared;
    made->Mutex = CreateMutexW(NULL, FALSE, L"vssshare_test_dos_stacks_lock");
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, sizeof(Table),
                                        L"vssshare_test_dos_stacks");
    made->Lists = section != NULL
                      ? static_cast<Table *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, sizeof(Table)))
                      : NULL;
    shared = made;
  }
  return *shared;
}

// What Wine has under `wine`, its one mapping, in `target`; false when undefined.
bool WineTarget(const std::wstring &wine, WCHAR target[kTargetChars]) {
  WCHAR targets[kTargetChars + 2];
  if (QueryDosDeviceW(wine.c_str(), targets, kTargetChars + 2) == 0) return false;
  wcsncpy(target, targets, kTargetChars - 1);
  target[kTargetChars - 1] = 0;
  return true;
}

// Wine's name says what the current mapping is: a list whose current one
// is not it was changed behind the seam's back, and starts again from it.
void Reconcile(Slot *slot) {
  std::wstring wine = WineName(slot->Space, slot->Name);
  WCHAR real[kTargetChars];
  if (!WineTarget(wine, real)) {
    slot->Count = 0;
    return;
  }
  if (slot->Count > 0 && wcscmp(slot->Targets[0], real) == 0) return;
  slot->Count = 1;
  memcpy(slot->Targets[0], real, sizeof real);
}

// The slot of `name` in `space`, brought in line with Wine; null when the
// name is too long or every slot is taken.
Slot *Find(int space, LPCWSTR name) {
  Table *lists = Stacks().Lists;
  if (lists == NULL || wcslen(name) >= static_cast<size_t>(kNameChars)) return NULL;
  Slot *found = NULL;
  for (Slot &slot : lists->Slots)
    if (slot.Count > 0 && slot.Space == space && _wcsicmp(slot.Name, name) == 0) found = &slot;
  for (int i = 0; found == NULL && i < kSlots; ++i) {
    Slot &slot = lists->Slots[i];
    if (slot.Count > 0) continue;
    slot.Space = space;
    wcscpy(slot.Name, name);
    found = &slot;
  }
  if (found != NULL) Reconcile(found);
  return found;
}

DWORD Failed() {
  DWORD error = GetLastError();
  return error != 0 ? error : ERROR_GEN_FAILURE;
}

// Wine's name made to show the list's current mapping, or none.
void ShowCurrent(const Slot &slot, const std::wstring &wine) {
  if (slot.Count > 0) DefineDosDeviceW(DDD_RAW_TARGET_PATH, wine.c_str(), slot.Targets[0]);
}

}  // namespace

std::wstring WineName(int space, LPCWSTR name) {
  if (space == kGlobalNames) return name;
  return std::wstring(1, static_cast<wchar_t>(L'0' + space)) + name;
}

StacksLocked::StacksLocked() { WaitForSingleObject(Stacks().Mutex, 10000); }
StacksLocked::~StacksLocked() { ReleaseMutex(Stacks().Mutex); }

std::vector<std::wstring> StackOf(int space, LPCWSTR name) {
  StacksLocked lock;
  std::vector<std::wstring> mappings;
  Slot *slot = Find(space, name);
  if (slot == NULL) {
    WCHAR real[kTargetChars];
    if (WineTarget(WineName(space, name), real)) mappings.push_back(real);
    return mappings;
  }
  for (LONG i = 0; i < slot->Count; ++i) mappings.push_back(slot->Targets[i]);
  return mappings;
}

DWORD PushOnStack(int space, DWORD flags, LPCWSTR name, LPCWSTR target) {
  StacksLocked lock;
  std::wstring wine = WineName(space, name);
  Slot *slot = Find(space, name);
  if (slot == NULL) return DefineDosDeviceW(flags, wine.c_str(), target) ? 0 : Failed();
  if (slot->Count == kDepth) return ERROR_NOT_ENOUGH_MEMORY;
  if (target != NULL && wcslen(target) >= static_cast<size_t>(kTargetChars)) return ERROR_FILENAME_EXCED_RANGE;
  if (slot->Count > 0 && !DefineDosDeviceW(DDD_REMOVE_DEFINITION, wine.c_str(), NULL)) return Failed();
  if (!DefineDosDeviceW(flags, wine.c_str(), target)) {
    DWORD error = Failed();
    ShowCurrent(*slot, wine);
    return error;
  }
  // Kept as Wine shows it (a target that is not raw is made a path of the
  // object namespace), so that it can be shown again later.
  WCHAR shown[kTargetChars];
  if (!WineTarget(wine, shown)) wcscpy(shown, target != NULL ? target : L"");
  memmove(slot->Targets[1], slot->Targets[0], sizeof slot->Targets[0] * slot->Count);
  memcpy(slot->Targets[0], shown, sizeof shown);
  ++slot->Count;
  return 0;
}

DWORD RemoveFromStack(int space, LPCWSTR name, LPCWSTR target, bool exact) {
  StacksLocked lock;
  std::wstring wine = WineName(space, name);
  Slot *slot = Find(space, name);
  if (slot == NULL) return DefineDosDeviceW(DDD_REMOVE_DEFINITION, wine.c_str(), NULL) ? 0 : Failed();
  LONG index = 0;
  if (target != NULL && target[0] != 0) {
    size_t length = wcslen(target);
    while (index < slot->Count && (exact ? wcscmp(slot->Targets[index], target) != 0
                                         : wcsncmp(slot->Targets[index], target, length) != 0))
      ++index;
  }
  if (index >= slot->Count) return ERROR_FILE_NOT_FOUND;
  if (index == 0 && !DefineDosDeviceW(DDD_REMOVE_DEFINITION, wine.c_str(), NULL)) return Failed();
  memmove(slot->Targets[index], slot->Targets[index + 1], sizeof slot->Targets[0] * (slot->Count - 1 - index));
  --slot->Count;
  if (index == 0) ShowCurrent(*slot, wine);
  return 0;
}

void ClearStacks() {
  Table *lists = Stacks().Lists;
  if (lists == NULL) return;
  StacksLocked lock;
  for (Slot &slot : lists->Slots) slot.Count = 0;
}

}  // namespace vsstest
