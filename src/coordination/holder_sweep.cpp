// Repair of what processes that died left in the record and the holder table.
#include "holders.h"

namespace {

void CompleteInterruptedUpdates() {
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    if (entry->Pending != 0) CompleteUpdate(entry);
  }
}

// Removes "0:" where it is still defined to the copy of a dead entry's
// process, and only then: a definition made since by anyone else stays.
// Only a process of the same namespace can see the definition, let alone
// remove it; false for any other, which leaves it for one of them.
bool TakeBackDeviceOf(const HolderEntry *entry) {
  if (!SameNamespace(entry)) return false;
  wchar_t path[kDevicePathChars];
  EntryDevicePath(entry, path);
  if (path[0] != 0 && ExposureDeviceIs(path)) RemoveExposureDeviceTo(path);
  return true;
}

// What is left of a dead entry once the record no longer counts it: nothing,
// or, when its definition of "0:" could not be taken back from here, the
// definition alone, for a process of its namespace to take back.
HolderChange Remains(const HolderEntry *entry, uint32_t count, uint8_t letter, bool defined) {
  bool left = defined && !TakeBackDeviceOf(entry);
  HolderChange change = {count, letter, 0, left ? kDeviceLeft : 0, !left};
  return change;
}

// A dead process that did not make the copy in use: its shares go.
void RetireHolder(HolderEntry *entry) {
  SharedRecord *record = State.SectionView;
  bool defined = (entry->Flags & (kExposing | kOwnDevice)) != 0;
  CommitChange(entry, Remains(entry, LessOrZero(record->UserCount, entry->Shares), record->DriveLetter, defined));
}

// A dead owner: its copy ended with it. With nobody left to use the copy
// the record is idle again; otherwise the entry stays as the mark of a lost
// copy until its last user has ended.
void RetireOwner(HolderEntry *entry) {
  SharedRecord *record = State.SectionView;
  uint32_t left = LessOrZero(record->UserCount, entry->Shares);
  if (left == 0) {
    CommitChange(entry, Remains(entry, 0, 0, true));
  } else {
    HolderChange lost = {left, record->DriveLetter, 0, kMadeCopy | kCopyLost, false};
    CommitChange(entry, lost);
  }
}

// Checks every entry but this process's own, and one whose process is
// known to have died; `owners` picks those that made the copy in use.
void RetireDead(bool owners) {
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    if (entry == State.OwnEntry || entry->ProcessId == 0 || (entry->Flags & (kCopyLost | kDeviceLeft)) != 0)
      continue;
    if (((entry->Flags & kMadeCopy) != 0) != owners || !HolderProvenDead(entry)) continue;
    if (owners)
      RetireOwner(entry);
    else
      RetireHolder(entry);
  }
}

}  // namespace

bool HolderProvenDead(const HolderEntry *entry) {
  char name[kProofNameChars];
  ProofName(entry->ProcessId, entry->Proof, name);
  return LivenessProofGone(name);
}

void RepairAfterAbandonedLock() { SweepDeadHolders(); }

void SweepDeadHolders() {
  CompleteInterruptedUpdates();
  // The users first, so that what is left when an owner is found dead
  // counts only those still alive (and older builds, whose counts stay).
  RetireDead(false);
  RetireDead(true);
}

void ClearLostCopyIfUnused() {
  HolderEntry *lost = LostCopyEntry();
  if (lost == NULL || State.SectionView->UserCount != 0) return;
  CommitChange(lost, Remains(lost, 0, 0, true));
}

void TakeBackDefinitionsHere() {
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    uint32_t flags = entry->Flags;
    if (entry == State.OwnEntry || entry->ProcessId == 0 || entry->Pending != 0) continue;
    if ((flags & (kDeviceLeft | kOwnDevice)) == 0 || !SameNamespace(entry)) continue;
    if ((flags & kDeviceLeft) != 0) {
      TakeBackDeviceOf(entry);
      HolderChange gone = {State.SectionView->UserCount, State.SectionView->DriveLetter, 0, 0, true};
      CommitChange(entry, gone);
    } else if ((flags & (kMadeCopy | kCopyLost)) == 0 && HolderProvenDead(entry)) {
      RetireHolder(entry);
    }
  }
}

void TakeBackClaims() {
  SharedRecord *record = State.SectionView;
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    if (entry->ProcessId == 0 || (entry->Flags & kDeviceLeft) != 0) continue;
    if ((entry->Flags & kMadeCopy) == 0 && entry->Shares == 0) continue;
    HolderChange unclaimed = {record->UserCount, record->DriveLetter, 0, entry->Flags & ~(kMadeCopy | kCopyLost),
                              false};
    CommitChange(entry, unclaimed);
  }
}
