// Holder entries: which processes hold the shares counted in the shared
// record, and what each needs to prove that it is still alive, so that what
// a process that died still held can be taken back.
//
// They live in a named section of their own beside the record (its name
// with ".Holders" added), so the record's layout stays as it is: processes
// that know only the record (older builds) keep working beside this one,
// and a count that no entry explains is theirs and is never taken away.
// A process without the table, the record or the mutex keeps no entry and
// works as such a process does.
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
using holder_layout::kMadeCopy;
using holder_layout::kExposing;
using holder_layout::kCopyLost;
using holder_layout::kOwnDevice;
using holder_layout::kDeviceLeft;
typedef holder_layout::Entry HolderEntry;
typedef holder_layout::Table HolderTable;
static_assert(holder_layout::kPathChars == kDevicePathChars, "device path buffers");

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

// Counts the process into the record, through its entry when it can have
// one; `madeCopy` when the share is that of the copy it just exposed. Says
// where the share was counted.
ShareWhere TakeShare(bool madeCopy);
// What becomes of a definition of "0:" that an entry made or read through,
// once that entry lets go of it (joined_device.cpp).
enum DefinitionFate {
  kNoDefinition,       // the entry had none
  kDefinitionKept,     // others still read through it, or an entry already stands for it
  kDefinitionRemoved,  // taken back here (or gone already)
  kDefinitionLeft,     // in a namespace this process cannot reach: the entry stands for it
};

// Gives `share` back where it was counted, never below 0: a share of no
// record (or of another one) changes nothing here. `endsCopy` for the
// owner's last end, which also clears the record's letter while its entry
// still claims the copy in use; `fate` says what became of the process's
// own definition of "0:" with this share (kDefinitionLeft: the entry stays
// behind for it, and is no longer the process's).
void GiveShareBack(const ShareRun &share, bool endsCopy, DefinitionFate fate);

// This process's entry, claimed when it has none; null without one.
HolderEntry *OwnEntryForDefinition();
// The process is about to define "0:" to `kernelPath` in `space` (null: its
// own namespace), or reads through such a definition: `flag` (kExposing for
// a copy it just made, kOwnDevice for one it joins), the namespace and the
// path are noted in its entry, so that a repair can take the definition
// back should it die. Nothing without an entry.
// DefinitionFailed takes the note back.
void NoteDefinition(const wchar_t *kernelPath, uint32_t flag, const DosNamespace *space);
void DefinitionFailed(uint32_t flag);

// The device path of the copy in use, from the entry that claims it. False
// when no entry says (an older build made the copy).
bool CopyDevicePath(wchar_t path[kDevicePathChars]);
// The device path noted in an entry, terminated.
void EntryDevicePath(const HolderEntry *entry, wchar_t path[kDevicePathChars]);

// The namespace this process's definitions of "0:" go to (read once).
DosNamespace OwnNamespace();
// The entry's definition of "0:" lives where this process's do.
bool SameNamespace(const HolderEntry *entry);

// ---- Mappings of "0:" that name copies gone (dead_mappings.cpp) ----

// Every mapping of "0:" this process sees that names a shadow copy's device
// which provably no longer exists is no one's: each is taken off, exactly
// that mapping, whoever made it. Where the process cannot remove one (a
// user's process, a global mapping) it stays for one that can.
void TakeBackDeadMappings();
// Defines "0:" to `path` where nothing is in the way once the mappings of
// copies gone are taken back. A "0:" that still names something is never
// defined over (a LocalSystem process would push a mapping over it, and
// whoever reads through it would read another copy without knowing):
// VSSSHARE_CAUSE_DEVICE_IN_USE for anything but a shadow copy's device,
// VSSSHARE_CAUSE_COPY_STILL_EXISTS for one that exists (a copy that no
// process here holds, or one the service has not finished deleting), and
// ERROR_ACCESS_DENIED for the mapping of a copy that has ended which this
// process may not remove (a global one, for a user's process).
// `replacing`, when not null, is this process's own exposure of a copy
// that the new one replaces (it ends right after): that mapping is not in
// the way. 0, or the error.
DWORD DefineWhereFree(const wchar_t *path, const wchar_t *replacing);
// Why "0:" names something other than the copy here (after the take-back):
// the causes above, or the error of a look-up that failed.
DWORD CauseOfMappingInWay();

// ---- "0:" of joiners (joined_device.cpp) ----

// This process made the copy at `path`, or reads it through a definition
// it noted.
bool ReachesCopyAlready(const wchar_t *path);
// "0:" already names the copy here: when another joiner's definition is
// what the process sees, it notes that it reads through it.
void ReadThroughSeenDefinition(const wchar_t *path);
// Defines "0:" to the copy in the process's own namespace. 0, or the error.
DWORD DefineOwnDevice(const wchar_t *path);
// The process's last share of the copy goes: what becomes of the
// definition it read through, and the error of a removal that failed.
DefinitionFate LeaveOwnDevice(DWORD *error);
// A dead entry's definition, let go of by a repair.
DefinitionFate LetGoOfEntryDefinition(const HolderEntry *entry);
// Another entry still reads through the definition `entry` stands for.
bool DefinitionStillRead(const HolderEntry *entry);

// The entry of the process that made the copy in use (perhaps this
// process's), or null when no entry says so (an older build made it).
HolderEntry *CopyOwnerEntry();
// The entry of an owner that died while others used its copy, or null.
HolderEntry *LostCopyEntry();
// The slot of an entry.
uint32_t SlotOf(const HolderEntry *entry);

// The name of the proof of life of process `processId` with random part
// `number`, in the namespace of the process's coordination objects.
const int kProofNameChars = holder_layout::kProofNameChars;
void ProofName(uint32_t processId, uint32_t number, char name[kProofNameChars]);

// At unload: the table is unmapped and closed; the proof of life too,
// unless an end refused at unload left shares counted through the entry,
// which must go on proving the process alive until it ends.
void LetGoOfHolders();

// ---- Repair (holder_sweep.cpp) ----

// True only on proof that the entry's process has ended.
bool HolderProvenDead(const HolderEntry *entry);
// After an abandoned mutex: the interrupted update is carried out, then
// every holder is checked.
void RepairAfterAbandonedLock();
// Every other holder is checked; the shares of the dead are taken out of
// the count and their entries freed. A dead owner's copy is gone: with no
// user left the record goes back to idle (its "0:" removed where it can be
// told apart), otherwise its entry stays as the mark of a lost copy.
void SweepDeadHolders();
// A lost copy whose users have all ended: the mark goes and the record is idle.
void ClearLostCopyIfUnused();
// Definitions of "0:" in this process's namespace that processes which have
// ended left: taken back, and the dead definers' shares with them.
void TakeBackDefinitionsHere();
// A copy is about to be made on an idle record: no other entry can claim a
// copy in use or hold shares of it any more.
void TakeBackClaims();

#endif
