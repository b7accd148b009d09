// Holder entries: which processes hold the shares counted in the shared
// record, so that what a process that died still held can be taken back.
//
// They live in a named section of their own beside the record (its name
// with ".Holders2" added), so the record's layout stays as it is: processes
// that know only the record (older builds) keep working beside this one,
// and a count that no entry explains is theirs and is never taken away.
// A process without the table, the record or the mutex keeps no entry and
// works as such a process does.
//
// Every account that shares a copy can write the table, so nothing in it is
// taken as a fact. What the kernel vouches for is each slot's proof of life
// (holder_layout.h): the process that holds shares through slot N keeps the
// event named after N open for exactly as long, so "no such event" proves
// that nobody holds that slot any more, whatever the entry says, and an
// event that exists keeps the slot from being taken or judged dead. A
// process keeps what its own entry holds in its own memory and writes it
// back wherever it finds it changed.
//
// Every update of the record by a process with an entry, and every repair
// of a dead process's entry, is first written in full to that entry (what
// the record and the entry become) and only then carried out. A process
// that dies between any two of those writes leaves the mutex abandoned; the
// next locker carries the update out for it and then repairs what the dead
// process held. Everything here runs with the coordination mutex held.
#ifndef VSSSHARE_HOLDERS_H
#define VSSSHARE_HOLDERS_H

#include <stdint.h>
#include "holder_layout.h"
#include "process_state.h"
#include "shares.h"
#include "../platform/platform.h"

const uint32_t kHolderSlots = holder_layout::kSlots;
static_assert(kHolderSlots == kHolderSlotCount, "one table's slots");
using holder_layout::kMadeCopy;
using holder_layout::kCopyLost;
typedef holder_layout::Entry HolderEntry;
typedef holder_layout::Table HolderTable;
static_assert(holder_layout::kPathChars == kDevicePathChars, "device paths are kept in buffers of one size");

// Two device paths are the same. `a` may be shared memory that anyone can
// write: the look is bounded, whatever it holds.
inline bool SameDevicePath(const volatile wchar_t *a, const wchar_t *b) {
  int i = 0;
  while (i < kDevicePathChars - 1 && a[i] != 0 && a[i] == b[i]) ++i;
  return a[i] == b[i];
}

// A count lowered by `taken`, never below 0.
inline uint32_t LessOrZero(uint32_t value, uint32_t taken) { return value > taken ? value - taken : 0; }

// The process keeps holder entries: it has the table, the record and the mutex.
bool HoldersInUse();

// One update: what the record's count and letter and the entry become.
struct HolderChange {
  uint32_t Count;
  uint8_t Letter;
  uint32_t Shares;
  uint32_t Flags;
  bool Release;  // the slot is freed
};
// Writes the update to `entry`, then carries it out.
void CommitChange(HolderEntry *entry, const HolderChange &change);
// Carries out the update `entry` has in flight; doing it twice changes nothing.
void CompleteUpdate(HolderEntry *entry);

// Writes this process's entry back as the process made it, where anyone has
// written over it since.
void RestoreOwnEntry();

// Counts the process into the record, through its entry when it can have
// one; `madeCopy` when the share is that of the copy it just exposed under
// State.ExposedPath (its entry then claims the copy and gives that path).
// Says where the share was counted.
ShareWhere TakeShare(bool madeCopy);
// Gives `share` back where it was counted, never below 0: a share of no
// record (or of another one) changes nothing here. `endsCopy` for the
// owner's last end, which also clears the record's letter and the claim.
void GiveShareBack(const ShareRun &share, bool endsCopy);

// Shares this process counted in the current record without an entry (no
// slot could be had when it started): where a slot can be had now, an
// entry takes them over, with the claim of the copy it made, so that its
// joiners in other namespaces find that copy and its shares are repaired
// as anyone's are.
void ClaimSlotForShares();
// After this process's copy ended, with no other process using it: with no
// other claim, no lost copy and no live holder of shares left, the record
// is idle again, whatever its count still says.
void SettleEndedCopy();

// The entry of another process that claims the copy in use, or null when
// none does (an older build made it). Only a proposal: whatever it says is
// checked against the kernel before anything is done on its word.
HolderEntry *CopyOwnerEntry();
// The device path that claim gives, terminated. False without a claim, or
// when the claim gives none.
bool CopyDevicePath(wchar_t path[kDevicePathChars]);
// The entry of an owner that died while others used its copy, or null.
HolderEntry *LostCopyEntry();
// The slot of an entry.
uint32_t SlotOf(const HolderEntry *entry);

// The namespace this process's definitions of "0:" go to (read once).
DosNamespace OwnNamespace();
// The process runs as LocalSystem: its definitions are global.
bool IsLocalSystem();
// The SID of the account the process runs as (read once it could be), or
// null.
const void *OwnAccount();

// At unload: the table is unmapped and closed; the slot's proof of life
// too, unless an end refused at unload left shares counted through the
// entry, which must go on proving the process alive until it ends.
void LetGoOfHolders();

// ---- Mappings of "0:" that name copies gone (dead_mappings.cpp) ----

// Every mapping of "0:" this process sees that names a shadow copy's device
// which provably no longer exists is no one's: each is taken off, exactly
// that mapping, whoever made it. Where the process cannot remove one (a
// user's process, a global mapping) it stays for one that can.
void TakeBackDeadMappings();
// Why "0:" is in the way of a definition here, once the mappings of copies
// gone are taken back; 0 when it names nothing (or only `replacing`, this
// process's own exposure of a copy that the next one replaces). A "0:" that
// still names something is never defined over (a LocalSystem process would
// push a mapping over it, and whoever reads through it would read another
// copy without knowing): VSSSHARE_CAUSE_DEVICE_IN_USE for anything but a
// shadow copy's device (or one whose open fails otherwise than with "not
// found": nothing is known of it), VSSSHARE_CAUSE_COPY_STILL_EXISTS for one
// that exists, and
// ERROR_ACCESS_DENIED for the mapping of a copy that has ended which this
// process may not remove (a global one, for a user's process); or the error
// of a look-up that failed.
DWORD ExposureInTheWay(const wchar_t *replacing);
// Defines "0:" to `path` where ExposureInTheWay finds nothing in the way,
// looking again first. 0, or the error.
DWORD DefineWhereFree(const wchar_t *path, const wchar_t *replacing);
// Why "0:" names something other than the copy here: the causes above.
DWORD CauseOfMappingInWay();

// ---- Proofs of life and repair (holder_sweep.cpp) ----

// Slot `slot`'s proof of life: made for this process (null when it cannot
// be, or when the slot's event exists, which means someone holds the slot).
HANDLE TakeSlotProof(uint32_t slot);
// True only on proof that nobody holds the entry's slot: its event is gone.
bool HolderProvenDead(const HolderEntry *entry);
// A slot whose proof of life this process has just made was nobody's:
// whatever its entry holds is a dead holder's (or was written in by hand),
// and goes as a dead holder's shares go, so that the slot can be claimed.
void RetireTakenSlot(HolderEntry *entry);
// After an abandoned mutex: the interrupted update is carried out, then
// every holder is checked.
void RepairAfterAbandonedLock();
// Every other entry is checked; the shares of the dead are taken out of the
// count and their entries freed. A dead owner's copy is gone: with no user
// left the record goes back to idle, otherwise its entry stays as the mark
// of a lost copy. `owners`: dead owners are retired too; without it only
// other holders, which changes nothing but counts. Says whether any entry
// was found dead.
bool SweepDeadHolders(bool owners = true);
// A lost copy whose users have all ended (the count says none, or nobody
// holds the copy's use): the mark goes and the record is idle.
void ClearLostCopyIfUnused();

#endif
