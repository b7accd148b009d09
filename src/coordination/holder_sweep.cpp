// Repair of what processes that died left in the record and the holder table.
#include "holders.h"

namespace {

void CompleteInterruptedUpdates() {
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    if (entry->Pending != 0) CompleteUpdate(entry);
  }
}

// What is left of a dead entry once the record no longer counts it:
// nothing, or, when its definition of "0:" is in a namespace this process
// cannot reach (and nobody else reads through it), the definition alone,
// for a process of that namespace to take back.
HolderChange Remains(const HolderEntry *entry, uint32_t count, uint8_t letter, bool defined) {
  bool left = defined && LetGoOfEntryDefinition(entry) == kDefinitionLeft;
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

// Only the entries whose definitions live in this process's namespace are
// its to take back; the dead among those that read through one first, so
// that a definition nobody reads any more goes in the same pass.
void TakeBackDefinitionsHere() {
  for (int pass = 0; pass < 2; ++pass) {
    uint32_t wanted = pass == 0 ? kOwnDevice : kDeviceLeft;
    for (uint32_t i = 0; i < kHolderSlots; ++i) {
      HolderEntry *entry = &State.Holders->Entries[i];
      uint32_t flags = entry->Flags;
      if (entry == State.OwnEntry || entry->ProcessId == 0 || entry->Pending != 0) continue;
      if ((flags & wanted) == 0 || (flags & (kMadeCopy | kCopyLost)) != 0 || !SameNamespace(entry)) continue;
      if (pass == 0) {
        if (HolderProvenDead(entry)) RetireHolder(entry);
      } else if (!DefinitionStillRead(entry)) {
        LetGoOfEntryDefinition(entry);
        HolderChange gone = {State.SectionView->UserCount, State.SectionView->DriveLetter, 0, 0, true};
        CommitChange(entry, gone);
      }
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
