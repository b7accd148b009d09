// The library's process-wide state and the record shared between processes.
#ifndef VSSSHARE_PROCESS_STATE_H
#define VSSSHARE_PROCESS_STATE_H

#include <windows.h>
#include <stddef.h>
#include <stdint.h>
#include "../platform/platform.h"

enum SnapshotRole { None = 0, Owner = 1, Joined = 2 };

// The named section's contents, in the machine's byte order. Every process
// that maps the same name sees the same record.
struct SharedRecord {
  volatile uint32_t UserCount;  // processes using the shadow copy, owner included
  volatile uint8_t DriveLetter; // 'A'..'Z' of the shadow-copied volume, 0 for none
  uint8_t Reserved[1019];       // zero; never written
};
static_assert(sizeof(SharedRecord) == 1024, "shared record size");
static_assert(offsetof(SharedRecord, DriveLetter) == 4, "shared record layout");

namespace holder_layout {
struct Table;
struct Entry;
}
typedef holder_layout::Table HolderTable;
typedef holder_layout::Entry HolderEntry;
const uint32_t kHolderSlotCount = 64;  // holder_layout::kSlots

// Where a share was counted, which is where giving it back must go: a share
// taken without a record is the process's alone, and one counted in another
// record than the current one is not this record's to give back.
enum ShareWhere { kShareAlone = 0, kShareInRecord = 1, kShareThroughEntry = 2 };
struct ShareRun {
  uint32_t Where;   // ShareWhere
  uint32_t Record;  // ProcessState.RecordNumber when they were counted
  uint32_t Count;
};
const uint32_t kShareRuns = 16;

// What a process remembers of its own holder entry: the entry in shared
// memory is only a copy of it, for the others to read, which anyone may have
// written over since; the process puts it back from here.
struct EntryMemory {
  uint32_t Shares;
  uint32_t Flags;
};

// The objects of one record, as ProcessState holds the current one's.
struct RecordObjects {
  HANDLE Mutex;
  SharedRecord *Record;
  HolderTable *Holders;
  HANDLE HoldersHandle;
  HolderEntry *Entry;
  HANDLE SlotProof;
  EntryMemory Remembered;
  uint32_t RecordNumber;
  bool GlobalNames;
  bool RecordGlobalNames;
};

// All zero at load; nothing resets it as a whole.
struct ProcessState {
  HANDLE MutexHandle;
  int32_t DeviceDefined;      // this process has defined "0:" at least once
  int32_t Role;               // SnapshotRole
  int32_t LocalLetter;        // letter this process started or joined, 0 for none
  SharedRecord *SectionView;  // the shared record, when a view was mapped
  void *MappedView;           // result of the latest map attempt; unmapped at unload
  HANDLE SectionHandle;
  // A process may start the same volume several times; each start counts it
  // into the record once, and each end gives one share back, the latest
  // first. The shares are kept as runs of those counted in the same place.
  uint32_t Shares;
  ShareRun ShareRuns[kShareRuns];
  uint32_t ShareRunCount;
  uint32_t RecordNumber;      // changes whenever VSS_Init makes another record the current one
  bool RecordGlobalNames;     // the current record's name is in the global namespace
  bool MadeShadowCopy;        // the shadow copy in use is the one this process made

  // The device path of the copy this process made and exposed under "0:"
  // (ExposedPath: its own definition, which it alone removes), or of the
  // copy it joined (JoinedPath).
  wchar_t ExposedPath[kDevicePathChars];
  wchar_t JoinedPath[kDevicePathChars];
  // Who uses which copy, as the kernel knows it (platform.h, CopyUseKind):
  // the use of the copy this process made, held while it holds that copy;
  // the use of the copy it joined, from the start that counts it in until
  // the end that gives its last share of it back; and, with that, the read
  // of it while it reads it through a definition of "0:" it did not make.
  HANDLE OwnCopyUse;
  HANDLE JoinedCopyUse;
  HANDLE JoinedCopyRead;
  bool JoinDefined;           // this process defined "0:" to JoinedPath itself
  DosNamespace Namespace;     // where this process's definitions go, once read
  bool NamespaceRead;
  // The account the process runs as, once read: every object it creates
  // names it, a slot's proof of life at each claim among them.
  TokenUserBuffer Account;
  bool AccountRead;

  // Holder entries, beside the record: who holds its shares, so that those
  // of a process that died can be taken back (coordination/holders.h).
  HolderTable *Holders;       // the holder table, when a view of it was mapped
  void *HoldersMappedView;    // result of the latest map attempt; unmapped at unload
  HANDLE HoldersHandle;
  bool GlobalNames;           // the objects' names are in the global namespace
  HolderEntry *OwnEntry;      // this process's entry while it holds shares through one
  HANDLE SlotProof;           // the proof of life of OwnEntry's slot, open exactly as long
  EntryMemory Remembered;     // what OwnEntry holds, as this process made it
  // Looks at other slots' proofs of life whose handles could not be closed
  // again, per table (local, global) and slot: each keeps its event alive.
  HANDLE KeptProbes[2][kHolderSlotCount];

  // The record its shares were counted in before a VSS_Init under other
  // names, while it holds shares there (coordination/former_record.cpp).
  RecordObjects Former;
  bool FormerKept;
};

extern ProcessState State;

#endif
