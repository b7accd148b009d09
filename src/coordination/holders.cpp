// This process's holder entry and the updates of the record made through it.
#include "holders.h"

namespace {

// Writes of one update reach the shared memory in program order: the
// processor keeps stores in order, and this keeps the compiler from moving
// them across each other.
inline void KeepOrder() { __asm__ __volatile__("" ::: "memory"); }

bool ProofOfLife() {
  if (State.ProofHandle != NULL) return true;
  uint32_t number = 0;
  if (!NewProofNumber(&number)) return false;
  char name[kProofNameChars];
  ProofName(GetCurrentProcessId(), number, name);
  State.ProofHandle = CreateLivenessProof(name);
  State.ProofNumber = number;
  return State.ProofHandle != NULL;
}

HolderEntry *FreeSlot() {
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    if (entry->ProcessId == 0 && entry->Pending == 0) return entry;
  }
  return NULL;
}

// This process's entry, claimed when it has none. Null when it cannot have
// one (no proof of life, or a full table): it then counts itself in
// directly, as an older build does.
HolderEntry *OwnEntry() {
  if (State.OwnEntry != NULL) return State.OwnEntry;
  if (!ProofOfLife()) return NULL;
  HolderEntry *entry = FreeSlot();
  if (entry == NULL) return NULL;
  DosNamespace space = OwnNamespace();
  entry->Shares = 0;
  entry->Flags = 0;
  entry->Proof = State.ProofNumber;
  entry->NamespaceLow = space.Low;
  entry->NamespaceHigh = space.High;
  KeepOrder();
  entry->ProcessId = GetCurrentProcessId();  // the claim: the entry is whole by now
  State.OwnEntry = entry;
  return entry;
}

void ReleaseOwnEntry() {
  State.OwnEntry->ProcessId = 0;
  State.OwnEntry = NULL;
}

}  // namespace

void ProofName(uint32_t processId, uint32_t number, char name[kProofNameChars]) {
  holder_layout::ProofName(State.GlobalNames, processId, number, name);
}

bool HoldersInUse() {
  return State.Holders != NULL && State.SectionView != NULL && State.MutexHandle != NULL;
}

void CommitChange(HolderEntry *entry, const HolderChange &change) {
  entry->CountBefore = State.SectionView->UserCount;
  entry->CountAfter = change.Count;
  entry->LetterAfter = change.Letter;
  entry->SharesAfter = change.Shares;
  entry->FlagsAfter = change.Flags;
  entry->ReleaseAfter = change.Release ? 1 : 0;
  KeepOrder();
  entry->Pending = 1;
  KeepOrder();
  CompleteUpdate(entry);
}

void CompleteUpdate(HolderEntry *entry) {
  SharedRecord *record = State.SectionView;
  // The count is written last of the record's part: as long as it has not
  // moved, that part has yet to be written. Once it has, someone else's
  // change (an older build's) may have followed, which is left alone.
  if (record->UserCount == entry->CountBefore) {
    record->DriveLetter = entry->LetterAfter;
    KeepOrder();
    record->UserCount = entry->CountAfter;
  }
  KeepOrder();
  entry->Shares = entry->SharesAfter;
  entry->Flags = entry->FlagsAfter;
  KeepOrder();
  if (entry->ReleaseAfter) entry->ProcessId = 0;
  KeepOrder();
  entry->Pending = 0;
  if (entry->ReleaseAfter && entry == State.OwnEntry) State.OwnEntry = NULL;
}

ShareWhere TakeShare(bool madeCopy) {
  SharedRecord *record = State.SectionView;
  if (record == NULL) return kShareAlone;
  HolderEntry *entry = HoldersInUse() ? OwnEntry() : NULL;
  if (entry == NULL) {
    record->UserCount++;
    return kShareInRecord;
  }
  HolderChange change = {record->UserCount + 1, record->DriveLetter, entry->Shares + 1,
                         (entry->Flags & ~kExposing) | (madeCopy ? kMadeCopy : 0), false};
  CommitChange(entry, change);
  return kShareThroughEntry;
}

void GiveShareBack(const ShareRun &share, bool endsCopy, DefinitionFate fate) {
  if (!CountedInCurrentRecord(share)) return;
  SharedRecord *record = State.SectionView;
  if (share.Where == kShareInRecord) {
    if (endsCopy) record->DriveLetter = 0;
    record->UserCount = LessOrZero(record->UserCount, 1);
    return;
  }
  HolderEntry *entry = HoldersInUse() ? State.OwnEntry : NULL;
  if (entry == NULL) return;
  // An entry whose shares a start on an idle record took back holds
  // nothing that this record counts: giving back changes only the entry.
  bool held = entry->Shares != 0;
  bool claims = held && (entry->Flags & kMadeCopy) != 0;
  uint32_t shares = held ? entry->Shares - 1 : 0;
  uint32_t flags = endsCopy ? 0 : entry->Flags;
  if (fate != kNoDefinition) flags &= ~kOwnDevice;
  bool standsForDefinition = fate == kDefinitionLeft && shares == 0;
  if (standsForDefinition) flags = kDeviceLeft;
  HolderChange change = {held ? LessOrZero(record->UserCount, 1) : record->UserCount,
                         endsCopy && claims ? static_cast<uint8_t>(0) : record->DriveLetter, shares, flags,
                         shares == 0 && (flags & (kMadeCopy | kOwnDevice | kDeviceLeft)) == 0};
  CommitChange(entry, change);
  // The entry now stands for the definition alone; a later start of this
  // process takes another.
  if (standsForDefinition) State.OwnEntry = NULL;
}

HolderEntry *OwnEntryForDefinition() { return HoldersInUse() ? OwnEntry() : NULL; }

void NoteDefinition(const wchar_t *kernelPath, uint32_t flag, const DosNamespace *space) {
  HolderEntry *entry = OwnEntryForDefinition();
  if (entry == NULL) return;
  DosNamespace where = space != NULL ? *space : OwnNamespace();
  volatile wchar_t *path = State.Holders->DevicePaths[SlotOf(entry)];
  int i = 0;
  for (; i < kDevicePathChars - 1 && kernelPath[i] != 0; ++i) path[i] = kernelPath[i];
  path[i] = 0;
  entry->NamespaceLow = where.Low;
  entry->NamespaceHigh = where.High;
  KeepOrder();
  entry->Flags = entry->Flags | flag;
}

void DefinitionFailed(uint32_t flag) {
  HolderEntry *entry = State.OwnEntry;
  if (entry == NULL) return;
  entry->Flags = entry->Flags & ~flag;
  KeepOrder();
  if (entry->Shares == 0 && entry->Flags == 0) ReleaseOwnEntry();
}

void EntryDevicePath(const HolderEntry *entry, wchar_t path[kDevicePathChars]) {
  const volatile wchar_t *shared = State.Holders->DevicePaths[SlotOf(entry)];
  for (int i = 0; i < kDevicePathChars; ++i) path[i] = shared[i];
  path[kDevicePathChars - 1] = 0;
}

bool CopyDevicePath(wchar_t path[kDevicePathChars]) {
  HolderEntry *owner = HoldersInUse() ? CopyOwnerEntry() : NULL;
  if (owner == NULL) return false;
  EntryDevicePath(owner, path);
  return path[0] != 0;
}

DosNamespace OwnNamespace() {
  if (!State.NamespaceRead) {
    State.Namespace = CallerDosNamespace();
    State.NamespaceRead = true;
  }
  return State.Namespace;
}

bool SameNamespace(const HolderEntry *entry) {
  DosNamespace own = OwnNamespace();
  return entry->NamespaceLow == own.Low && entry->NamespaceHigh == own.High;
}

HolderEntry *CopyOwnerEntry() {
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    if (entry->ProcessId != 0 && (entry->Flags & (kMadeCopy | kCopyLost)) == kMadeCopy) return entry;
  }
  return NULL;
}

HolderEntry *LostCopyEntry() {
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    if (entry->ProcessId != 0 && (entry->Flags & kCopyLost) != 0) return entry;
  }
  return NULL;
}

uint32_t SlotOf(const HolderEntry *entry) {
  return static_cast<uint32_t>(entry - State.Holders->Entries);
}

void LetGoOfHolders() {
  if (State.OwnEntry == NULL && State.ProofHandle != NULL) CloseObject(State.ProofHandle);
  if (State.HoldersMappedView != NULL) UnmapView(State.HoldersMappedView);
  if (State.HoldersHandle != NULL) CloseObject(State.HoldersHandle);
}
