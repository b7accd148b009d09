// Proofs of life of the holder table's slots, and repair of what processes
// that died left in the record and the table.
//
// A death is proven only by the kernel: slot N's event is gone, so no
// process holds slot N, whatever its entry says. An entry is only a
// proposal of what the dead holder had: a forged one can make the repair
// take a wrong number of shares out of the count, or drop an entry nobody
// holds, never free a slot that a live process holds, nor end or replace
// a copy or remove a mapping (nothing here touches "0:").
#include "holders.h"

namespace {

void ProofNameOf(uint32_t slot, char name[holder_layout::kProofNameChars]) {
  holder_layout::SlotProofName(State.GlobalNames, slot, name);
}

// A look whose handle could not be closed keeps that slot's event alive for
// as long as this process runs: the process keeps the handle, and from then
// on asks the kernel whether the event has handles besides that one.
bool SlotProvenFree(uint32_t slot) {
  HANDLE &kept = State.KeptProbes[State.GlobalNames ? 1 : 0][slot];
  if (kept != NULL) return !ObjectOpenElsewhere(kept);
  char name[holder_layout::kProofNameChars];
  ProofNameOf(slot, name);
  return LivenessProofGone(name, &kept);
}

// Only a dead process's update can still be in flight when the mutex is
// had: a Pending in a live holder's entry is a forgery, and left alone.
void CompleteInterruptedUpdates() {
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    if (entry != State.OwnEntry && entry->Pending != 0 && SlotProvenFree(i)) CompleteUpdate(entry);
  }
}

bool OtherClaim(const HolderEntry *except) {
  // This process's own claim, as it made it, whatever its entry says now.
  if (State.OwnEntry != NULL && (State.Remembered.Flags & kMadeCopy) != 0) return true;
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    const HolderEntry *entry = &State.Holders->Entries[i];
    if (entry != except && entry != State.OwnEntry && entry->ProcessId != 0 &&
        (entry->Flags & (kMadeCopy | kCopyLost)) == kMadeCopy)
      return true;
  }
  return false;
}

// What the record still counts of an entry's shares: not those under which
// a lost copy left it idle, which taking out again would take live
// holders' shares out of the count.
uint32_t CountedShares(const HolderEntry *entry) { return LessOrZero(entry->Shares, entry->Uncounted); }

// A dead process that did not make the copy in use: its shares go.
void RetireHolder(HolderEntry *entry) {
  SharedRecord *record = State.SectionView;
  HolderChange gone = {LessOrZero(record->UserCount, CountedShares(entry)), record->DriveLetter, 0, 0, true};
  CommitChange(entry, gone);
}

// A dead owner: its copy ended with it. With nobody left to use the copy
// the record is idle again; otherwise the entry stays as the mark of a lost
// copy until its last user has ended. While another entry claims the copy
// in use, this claim is not the record's, and only its shares go.
void RetireOwner(HolderEntry *entry) {
  if (OtherClaim(entry)) {
    RetireHolder(entry);
    return;
  }
  SharedRecord *record = State.SectionView;
  uint32_t left = LessOrZero(record->UserCount, CountedShares(entry));
  HolderChange change = {0, 0, 0, 0, true};
  if (left != 0) {
    HolderChange lost = {left, record->DriveLetter, 0, kMadeCopy | kCopyLost, false};
    change = lost;
  }
  CommitChange(entry, change);
}

// Checks every entry but this process's own and the marks of lost copies;
// `owners` picks those that claim the copy in use. Says whether any went.
bool RetireDead(bool owners) {
  bool retired = false;
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    uint32_t flags = entry->Flags;
    if (entry == State.OwnEntry || entry->ProcessId == 0 || entry->Pending != 0 || (flags & kCopyLost) != 0)
      continue;
    if (((flags & kMadeCopy) != 0) != owners || !SlotProvenFree(i)) continue;
    if (owners)
      RetireOwner(entry);
    else
      RetireHolder(entry);
    retired = true;
  }
  return retired;
}

}  // namespace

HANDLE TakeSlotProof(uint32_t slot) {
  char name[holder_layout::kProofNameChars];
  ProofNameOf(slot, name);
  return CreateLivenessProof(name, OwnAccount());
}

bool HolderProvenDead(const HolderEntry *entry) { return SlotProvenFree(SlotOf(entry)); }

// As a holder's, never as an owner's: the start that takes the slot has
// decided about the copy already, and a claim that this entry made is no
// longer anybody's.
void RetireTakenSlot(HolderEntry *entry) {
  if (entry->Pending != 0) CompleteUpdate(entry);
  if (entry->ProcessId != 0) RetireHolder(entry);
}

void RepairAfterAbandonedLock() { SweepDeadHolders(); }

bool SweepDeadHolders(bool owners) {
  CompleteInterruptedUpdates();
  // The users first, so that what is left when an owner is found dead
  // counts only those still alive (and older builds, whose counts stay).
  bool retired = RetireDead(false);
  if (owners && RetireDead(true)) retired = true;
  return retired;
}

void ClearLostCopyIfUnused() {
  HolderEntry *lost = LostCopyEntry();
  if (lost == NULL || !HolderProvenDead(lost)) return;
  // Its users hold its use, whatever the count says: a count that nobody's
  // use explains keeps nobody's lost copy.
  if (State.SectionView->UserCount != 0) {
    wchar_t path[kDevicePathChars];
    const volatile wchar_t *shared = State.Holders->DevicePaths[SlotOf(lost)];
    for (int i = 0; i < kDevicePathChars; ++i) path[i] = shared[i];
    path[kDevicePathChars - 1] = 0;
    if (CopyUsedElsewhere(kCopyUse, NULL, path) || CopyUsedElsewhere(kCopyRead, NULL, path)) return;
  }
  // The record goes idle under what the other entries hold: those shares
  // are counted no more, and a sweep that finds such an entry dead frees it
  // without taking them out again. Marked first: a process that dies in
  // between leaves shares counted that no sweep takes out, never live
  // holders' shares taken out.
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    if (entry != lost && entry->ProcessId != 0) entry->Uncounted = entry->Shares;
  }
  HolderChange gone = {0, 0, 0, 0, true};
  CommitChange(lost, gone);
}
