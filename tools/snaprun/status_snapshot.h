// snaprun --status: what the coordination objects of one namespace hold,
// copied once into one snapshot that the text and the JSON are printed from.
//
// Nothing here takes the coordination lock or writes the sections: a status
// must never wait behind a start that takes minutes, and must never be what
// changes the state it reports. So every entry may be read in the middle of
// an update, and any process that can write the sections may have written
// anything at all into them. Each entry is therefore copied once and judged
// only from the copy; every count, flag and path is bounded before use; an
// entry whose update is in flight is left out and counted as such.
#ifndef SNAPRUN_STATUS_SNAPSHOT_H
#define SNAPRUN_STATUS_SNAPSHOT_H

#include <windows.h>
#include <stdint.h>

#include "holder_layout.h"
#include "drive_letters.h"
#include "text.h"
#include "zero_device.h"

const uint32_t kKnownFlags = holder_layout::kMadeCopy | holder_layout::kCopyLost;

// Room for a program's path as the system reports it (a kernel path).
const DWORD kProgramChars = 1024;

enum HolderState { kAlive, kEnded, kUnknown };

// One holder entry as copied from the table, with what was learnt about it.
struct Holder {
  uint32_t Slot;
  uint32_t ProcessId;
  uint32_t Shares;
  uint32_t Flags;
  uint32_t NamespaceLow;
  uint32_t NamespaceHigh;
  wchar_t Device[holder_layout::kPathChars];
  bool DeviceReadable;  // terminated within its slot
  HolderState State;
  DWORD ProofError;                // kUnknown: why its slot's proof of life could not be opened
  // How its device path stands the kernel's check, for entries that claim
  // the copy (DefinesDevice), against the record's drive letter.
  DeviceCheck Check;
  DWORD CheckError;                // kCheckUnchecked: the look that failed
  wchar_t Program[kProgramChars];  // empty when the process could not be opened for it
};

// A drive letter whose current mapping is a shadow copy's device (one that
// snaprun --as defined, or anyone else), and whether that device still
// exists: one that is gone is what a killed snaprun --as left, and the next
// snaprun --as of that letter takes it back.
struct ShadowLetter {
  char Letter;
  wchar_t Device[holder_layout::kPathChars];
  LetterState State;  // kLetterDeadCopy, kLetterLiveCopy or kLetterCopyUnknown
  DWORD Error;        // kLetterCopyUnknown: the look that failed
  bool CopyInUse;     // the device path of an entry that claims the copy in use
};

struct Status {
  bool Global;
  bool RecordFound;
  bool TableFound;
  uint32_t Count;
  uint8_t Letter;
  uint32_t Listed;
  uint32_t Skipped;  // entries whose update was in flight
  uint64_t Shares;   // the listed entries' shares together
  bool LostCopy;
  Holder Holders[holder_layout::kSlots];
  // "0:" as snaprun resolves it, judged against the entries that claim the
  // copy in use (kMadeCopy).
  Exposure Zero;
  // The drive letters A to Z that name a shadow copy's device here.
  ShadowLetter Letters[26];
  uint32_t LetterCount;
};

// Fills `status` (zeroed by the caller) from the objects of the global or
// the local namespace, checks the device path of each entry that defines
// "0:" and reads what "0:" and the drive letters name here; false with the reason in `problem`
// when the objects exist but cannot be read. Objects nobody has open read
// as not found.
bool ReadStatus(bool global, Status *status, Line *problem);

inline bool Has(const Holder &holder, uint32_t flag) { return (holder.Flags & flag) != 0; }

// The entry gives the device path of a copy: the owner's, of the copy it
// made. Joiners' entries give none.
inline bool DefinesDevice(const Holder &holder) { return Has(holder, holder_layout::kMadeCopy); }

inline bool IsDriveLetter(uint8_t letter) { return letter >= 'A' && letter <= 'Z'; }

// The count's shares that no listed entry holds.
inline uint64_t Unexplained(const Status &status) {
  return status.Count > status.Shares ? status.Count - status.Shares : 0;
}

// The logon session of the entry's namespace as one 16-digit number:
// "0x000000000001A2B3".
Line &AddLogonSession(Line &line, const Holder &holder);

#endif
