// This process's holder entry and the updates of the record made through it.
#include "holders.h"
#include "../platform/shadow_device.h"

namespace {

// Writes of one update reach the shared memory in program order: the
// processor keeps stores in order, and this keeps the compiler from moving
// them across each other.
inline void KeepOrder() { __asm__ __volatile__("" ::: "memory"); }

void WriteDevicePath(uint32_t slot, const wchar_t *kernelPath) {
  volatile wchar_t *path = State.Holders->DevicePaths[slot];
  int i = 0;
  for (; i < kDevicePathChars - 1 && kernelPath[i] != 0; ++i) path[i] = kernelPath[i];
  path[i] = 0;
}

// What a claim gives besides its flag: the device path of the copy this
// process made, and the namespace of its "0:". Written before the flag:
// once the claim is there, joiners read it.
void WriteClaimedCopy(HolderEntry *entry) {
  WriteDevicePath(SlotOf(entry), State.ExposedPath);
  DosNamespace space = OwnNamespace();
  entry->NamespaceLow = space.Low;
  entry->NamespaceHigh = space.High;
  KeepOrder();
}

// What the others read of this process in its entry, from its own memory.
void WriteOwnEntry(HolderEntry *entry) {
  entry->Pending = 0;
  entry->Shares = State.Remembered.Shares;
  entry->Flags = State.Remembered.Flags;
  if ((State.Remembered.Flags & kMadeCopy) != 0) WriteClaimedCopy(entry);
  KeepOrder();
  entry->ProcessId = GetCurrentProcessId();  // the entry is whole by now
}

// This process's entry, claimed when it has none: the first slot that
// looks free and whose proof of life it can make, which nobody else then
// holds. A slot whose event exists is someone's, whatever its entry says;
// one whose event this process can make is nobody else's, whatever its
// entry says: when no slot looks free, even once the dead have gone, such
// a slot is taken, and what its entry held goes as a dead holder's. So
// entries written into every slot by hand cannot leave a process without
// one, whose share only the count, which anyone can lower, would then keep.
// Null when it cannot have one (every slot's event held, or no event): it
// then counts itself in directly, as an older build does.
HolderEntry *OwnEntry() {
  if (State.OwnEntry != NULL) return State.OwnEntry;
  for (int pass = 0; pass < 3; ++pass) {
    for (uint32_t i = 0; i < kHolderSlots; ++i) {
      HolderEntry *entry = &State.Holders->Entries[i];
      if (pass < 2 && (entry->ProcessId != 0 || entry->Pending != 0)) continue;
      HANDLE proof = TakeSlotProof(i);
      if (proof == NULL) continue;
      if (pass == 2) RetireTakenSlot(entry);
      State.SlotProof = proof;
      State.Remembered.Shares = 0;
      State.Remembered.Flags = 0;
      entry->Uncounted = 0;  // a new holder's shares are counted
      WriteOwnEntry(entry);
      State.OwnEntry = entry;
      return entry;
    }
    // Entries that processes which have ended left hold their slots until
    // someone takes them back: the table never stays full because of them.
    // Only other holders' shares go here; an owner is judged where a start
    // or an end decides about its copy.
    if (pass == 0) SweepDeadHolders(false);
  }
  return NULL;
}

// An update that frees the entry lets go of its slot first: the proof of
// life is closed, then the entry freed. Should the process die between the
// two, the slot is provably nobody's and the next repair takes its shares
// back as the update would have. A proof that cannot be closed still holds
// the slot, which stays this process's entry, holding nothing.
void CommitOwn(HolderEntry *entry, HolderChange change) {
  if (change.Release) {
    if (CloseObject(State.SlotProof))
      State.SlotProof = NULL;
    else
      change.Release = false;
  }
  CommitChange(entry, change);
  State.Remembered.Shares = change.Shares;
  State.Remembered.Flags = change.Flags;
}

}  // namespace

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

void RestoreOwnEntry() {
  HolderEntry *entry = State.OwnEntry;
  if (entry == NULL) return;
  bool intact = entry->ProcessId == GetCurrentProcessId() && entry->Pending == 0 &&
                entry->Shares == State.Remembered.Shares && entry->Flags == State.Remembered.Flags &&
                ((State.Remembered.Flags & kMadeCopy) == 0 ||
                 SameDevicePath(State.Holders->DevicePaths[SlotOf(entry)], State.ExposedPath));
  if (!intact) WriteOwnEntry(entry);
}

ShareWhere TakeShare(bool madeCopy) {
  SharedRecord *record = State.SectionView;
  if (record == NULL) return kShareAlone;
  HolderEntry *entry = HoldersInUse() ? OwnEntry() : NULL;
  if (entry == NULL) {
    record->UserCount++;
    return kShareInRecord;
  }
  uint32_t flags = State.Remembered.Flags;
  if (madeCopy) {
    WriteClaimedCopy(entry);
    flags |= kMadeCopy;
  }
  HolderChange change = {record->UserCount + 1, record->DriveLetter, State.Remembered.Shares + 1, flags, false};
  CommitOwn(entry, change);
  return kShareThroughEntry;
}

void GiveShareBack(const ShareRun &share, bool endsCopy) {
  if (!CountedInCurrentRecord(share)) return;
  SharedRecord *record = State.SectionView;
  if (share.Where == kShareInRecord) {
    if (endsCopy && !(HoldersInUse() && CopyOwnerEntry() != NULL)) record->DriveLetter = 0;
    record->UserCount = LessOrZero(record->UserCount, 1);
    return;
  }
  HolderEntry *entry = HoldersInUse() ? State.OwnEntry : NULL;
  if (entry == NULL) return;
  bool held = State.Remembered.Shares != 0;
  bool claims = (State.Remembered.Flags & kMadeCopy) != 0;
  uint32_t shares = held ? State.Remembered.Shares - 1 : 0;
  uint32_t flags = endsCopy ? 0 : State.Remembered.Flags;
  // Another entry's claim of a copy of its own (two copies counted in one
  // record, once a count was written to look idle) keeps the letter: that
  // copy's users go on.
  bool clearsLetter = endsCopy && claims && CopyOwnerEntry() == NULL;
  HolderChange change = {held ? LessOrZero(record->UserCount, 1) : record->UserCount,
                         clearsLetter ? static_cast<uint8_t>(0) : record->DriveLetter, shares, flags,
                         shares == 0 && flags == 0};
  CommitOwn(entry, change);
}

void ClaimSlotForShares() {
  if (State.OwnEntry != NULL) return;
  uint32_t counted = 0;
  for (uint32_t i = 0; i < State.ShareRunCount; ++i) {
    const ShareRun &run = State.ShareRuns[i];
    if (run.Where == kShareInRecord && CountedInCurrentRecord(run)) counted += run.Count;
  }
  if (counted == 0) return;
  HolderEntry *entry = OwnEntry();
  if (entry == NULL) return;
  // Those shares are in the count already: the entry takes them over as
  // they are, and from now on they are given back through it.
  bool claims = State.MadeShadowCopy && CountedInCurrentRecord(CopyShare());
  if (claims) WriteClaimedCopy(entry);
  SharedRecord *record = State.SectionView;
  HolderChange change = {record->UserCount, record->DriveLetter, counted, claims ? kMadeCopy : 0u, false};
  CommitOwn(entry, change);
  for (uint32_t i = 0; i < State.ShareRunCount; ++i) {
    ShareRun &run = State.ShareRuns[i];
    if (run.Where == kShareInRecord && CountedInCurrentRecord(run)) run.Where = kShareThroughEntry;
  }
}

void SettleEndedCopy() {
  SharedRecord *record = State.SectionView;
  if (record->UserCount == 0 && record->DriveLetter == 0) return;
  SweepDeadHolders();
  if (CopyOwnerEntry() != NULL || LostCopyEntry() != NULL) return;
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    const HolderEntry *entry = &State.Holders->Entries[i];
    if (entry != State.OwnEntry && entry->ProcessId != 0 && entry->Shares != 0) return;
  }
  // A copy that a process without an entry made (an older build's) is
  // found only through "0:": while "0:" names a live one here, the count
  // may be its users'.
  wchar_t mappings[kMostMappings][kDevicePathChars];
  DWORD error = 0;
  if (ReadExposureMappings(mappings, &error) != 0) {
    if (shadow_device::Probe(mappings[0], &error) != shadow_device::kGone) return;
  } else if (error != ERROR_FILE_NOT_FOUND) {
    return;
  }
  // No claim, no lost copy, no live holder, no copy under "0:": what is
  // left was written in by hand, or counted by a process that keeps no
  // entry and, holding no use of the copy that ended, read nothing of it.
  record->DriveLetter = 0;
  KeepOrder();
  record->UserCount = 0;
}

HolderEntry *CopyOwnerEntry() {
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    if (entry == State.OwnEntry) continue;
    if (entry->ProcessId != 0 && (entry->Flags & (kMadeCopy | kCopyLost)) == kMadeCopy) return entry;
  }
  return NULL;
}

bool CopyDevicePath(wchar_t path[kDevicePathChars]) {
  HolderEntry *owner = HoldersInUse() ? CopyOwnerEntry() : NULL;
  if (owner == NULL) return false;
  const volatile wchar_t *shared = State.Holders->DevicePaths[SlotOf(owner)];
  for (int i = 0; i < kDevicePathChars; ++i) path[i] = shared[i];
  path[kDevicePathChars - 1] = 0;
  return path[0] != 0;
}

HolderEntry *LostCopyEntry() {
  for (uint32_t i = 0; i < kHolderSlots; ++i) {
    HolderEntry *entry = &State.Holders->Entries[i];
    if (entry != State.OwnEntry && entry->ProcessId != 0 && (entry->Flags & kCopyLost) != 0) return entry;
  }
  return NULL;
}

uint32_t SlotOf(const HolderEntry *entry) {
  return static_cast<uint32_t>(entry - State.Holders->Entries);
}

const void *OwnAccount() {
  // A token that could not be read is asked again next time.
  if (!State.AccountRead) State.AccountRead = ReadTokenUser(&State.Account);
  return State.AccountRead ? State.Account.User()->User.Sid : NULL;
}

DosNamespace OwnNamespace() {
  if (!State.NamespaceRead) {
    State.Namespace = CallerDosNamespace();
    State.NamespaceRead = true;
  }
  return State.Namespace;
}

bool IsLocalSystem() {
  DosNamespace space = OwnNamespace();
  return space.Low == kGlobalNamespace && space.High == 0;
}

void LetGoOfHolders() {
  if (State.OwnEntry == NULL && State.SlotProof != NULL) CloseObject(State.SlotProof);
  if (State.HoldersMappedView != NULL) UnmapView(State.HoldersMappedView);
  if (State.HoldersHandle != NULL) CloseObject(State.HoldersHandle);
}
