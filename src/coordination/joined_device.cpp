// "0:" for processes that join a copy another process made.
//
// A process reads the copy through "0:" as its own namespace resolves it:
// its logon session's definitions first, then the global ones (LocalSystem
// has only the global ones). A joiner that sees the owner's definition has
// nothing to do: the owner outlives its users. One that sees nothing
// defines "0:" itself; and one that sees a definition another joiner made
// reads through that one. Every entry that reads through a joiner's
// definition notes it (kOwnDevice, the namespace it lives in and its path),
// so that the definition goes with the last of them, and not before: taken
// back by that process when the definition is in its own namespace, left
// behind in an entry of its own (kDeviceLeft) for a process of that
// namespace to take back otherwise.
#include "holders.h"

namespace {

bool InNamespace(const HolderEntry *entry, const DosNamespace &space) {
  return entry->NamespaceLow == space.Low && entry->NamespaceHigh == space.High;
}

// Whether an entry other than `except` notes the definition in `space` to
// `path`, as one that reads through it (kOwnDevice) or stands for it
// (kDeviceLeft), as `flags` pick.
bool NotedElsewhere(const HolderEntry *except, const DosNamespace &space, const wchar_t *path, uint32_t flags) {
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    const HolderEntry *entry = &State.Holders->Entries[i];
    if (entry == except || entry->ProcessId == 0 || (entry->Flags & flags) == 0) continue;
    if (InNamespace(entry, space) && SameDevicePath(State.Holders->DevicePaths[i], path)) return true;
  }
  return false;
}

const uint32_t kNotes = kOwnDevice | kDeviceLeft;

DosNamespace NamespaceOf(const HolderEntry *entry) {
  DosNamespace space = {entry->NamespaceLow, entry->NamespaceHigh};
  return space;
}

void ReadThrough(const wchar_t *path, const DosNamespace &space) {
  HolderEntry *entry = OwnEntryForDefinition();
  if (entry == NULL) return;
  NoteDefinition(path, kOwnDevice, &space);
  State.OwnDevice = true;
  State.OwnDeviceNamespace = space;
  memcpy(State.OwnDevicePath, path, sizeof State.OwnDevicePath);
}

}  // namespace

bool ReachesCopyAlready(const wchar_t *path) {
  HolderEntry *owner = CopyOwnerEntry();
  if (owner != NULL && owner == State.OwnEntry) return true;  // this process made it
  return State.OwnDevice && SameDevicePath(State.OwnDevicePath, path);
}

// A joiner's definition is looked for before the owner's: where someone
// removed the owner's "0:", a joiner defined one of its own, and reading
// through it unnoted would lose it to that joiner's end. A look-up cannot
// tell a logon session's mapping from a global one of the same target, so
// a process that may see a joiner's global one notes it even where the
// owner's may stand in its own namespace: that definition then lasts as
// long as this reader, which costs nothing but its taking back later.
void ReadThroughSeenDefinition(const wchar_t *path) {
  DosNamespace own = OwnNamespace();
  if (CopyOwnerEntry() == NULL) return;
  const DosNamespace spaces[2] = {own, {kGlobalNamespace, 0}};
  for (const DosNamespace &space : spaces) {
    if (NotedElsewhere(NULL, space, path, kNotes)) {
      ReadThrough(path, space);
      return;
    }
  }
  // Otherwise the owner's, or a definition nobody of this library made:
  // nothing to keep.
}

DWORD DefineOwnDevice(const wchar_t *path) {
  DosNamespace own = OwnNamespace();
  bool noted = OwnEntryForDefinition() != NULL;
  if (noted) NoteDefinition(path, kOwnDevice, &own);
  DWORD error = DefineWhereFree(path, NULL);
  if (error != 0) {
    if (noted) DefinitionFailed(kOwnDevice);
    return error;
  }
  State.DeviceDefined = 1;
  State.OwnDevice = true;
  State.OwnDeviceNamespace = own;
  memcpy(State.OwnDevicePath, path, sizeof State.OwnDevicePath);
  return 0;
}

DefinitionFate LetGoOfDefinition(const HolderEntry *entry, const DosNamespace &space, const wchar_t *path,
                                 DWORD *error) {
  *error = 0;
  if (entry != NULL && NotedElsewhere(entry, space, path, kNotes)) return kDefinitionKept;
  // A namespace nobody could tell (a token that could not be read, or an
  // entry of a build that did not write it) is taken for this process's:
  // the look below still removes only exactly that definition, if it sees it.
  DosNamespace here = OwnNamespace();
  bool known = space.Low != 0 || space.High != 0;
  if (known && (space.Low != here.Low || space.High != here.High)) return kDefinitionLeft;
  // One that cannot be removed stays; once its copy has ended, whoever
  // meets it in the way takes it back.
  if (path[0] != 0 && ExposureDeviceIs(path)) *error = RemoveExposureDeviceTo(path);
  return kDefinitionRemoved;
}

DefinitionFate LeaveOwnDevice(DWORD *error) {
  HolderEntry *entry = HoldersInUse() ? State.OwnEntry : NULL;
  DefinitionFate fate = LetGoOfDefinition(entry, State.OwnDeviceNamespace, State.OwnDevicePath, error);
  State.OwnDevice = false;
  return fate;
}

DefinitionFate LetGoOfEntryDefinition(const HolderEntry *entry) {
  wchar_t path[kDevicePathChars];
  EntryDevicePath(entry, path);
  DWORD error = 0;
  return LetGoOfDefinition(entry, NamespaceOf(entry), path, &error);
}

bool DefinitionStillRead(const HolderEntry *entry) {
  wchar_t path[kDevicePathChars];
  EntryDevicePath(entry, path);
  return NotedElsewhere(entry, NamespaceOf(entry), path, kOwnDevice);
}
