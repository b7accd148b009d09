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
void RemoveDeviceOf(const HolderEntry *entry) {
  wchar_t path[kDevicePathChars];
  const volatile wchar_t *shared = State.Holders->DevicePaths[SlotOf(entry)];
  for (int i = 0; i < kDevicePathChars; ++i) path[i] = shared[i];
  path[kDevicePathChars - 1] = 0;
  if (path[0] != 0 && ExposureDeviceIs(path)) RemoveExposureDeviceTo(path);
}

// A dead process that did not make the copy in use: its shares go.
void RetireHolder(HolderEntry *entry) {
  if ((entry->Flags & kExposing) != 0) RemoveDeviceOf(entry);
  SharedRecord *record = State.SectionView;
  HolderChange change = {LessOrZero(record->UserCount, entry->Shares), record->DriveLetter, 0, 0, true};
  CommitChange(entry, change);
}

// A dead owner: its copy ended with it. With nobody left to use the copy
// the record is idle again; otherwise the entry stays as the mark of a lost
// copy until its last user has ended.
void RetireOwner(HolderEntry *entry) {
  SharedRecord *record = State.SectionView;
  uint32_t left = LessOrZero(record->UserCount, entry->Shares);
  if (left == 0) {
    RemoveDeviceOf(entry);
    HolderChange idle = {0, 0, 0, 0, true};
    CommitChange(entry, idle);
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
    if (entry == State.OwnEntry || entry->ProcessId == 0 || (entry->Flags & kCopyLost) != 0) continue;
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
  RemoveDeviceOf(lost);
  HolderChange idle = {0, 0, 0, 0, true};
  CommitChange(lost, idle);
}
