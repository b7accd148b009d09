// The layout of the holder table, the named section beside the shared record
// that says which processes hold the record's shares. This is its one
// definition: the DLL writes it, snaprun --status reads it. Layout only: no
// state, no calls, so that a reader can include it without the library.
//
// Every field can hold anything at all when a reader looks (another process
// may be in the middle of an update, or may have written garbage): a reader
// bounds every value it uses.
#ifndef VSSSHARE_HOLDER_LAYOUT_H
#define VSSSHARE_HOLDER_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

namespace holder_layout {

// The table's section is named after the record's, with ".Holders" added.
const char kLocalTableName[] = "VSSShared04.Holders";
const char kGlobalTableName[] = "Global\\VSSShared04.Holders";

const uint32_t kSlots = 64;
// Wide characters of a kernel device path, terminator included.
const int kPathChars = 262;

// Flags of an entry.
const uint32_t kMadeCopy = 1;        // its process made the shadow copy in use (the copy's claim)
const uint32_t kExposing = 2;        // it is defining "0:" to its device path for a copy it just made
const uint32_t kCopyLost = 4;        // it died owning the copy in use while others used it
const uint32_t kOwnDevice = 8;       // for the copy it joined it reads through a joiner's definition of
                                     // "0:" (its own, or another joiner's) in namespace Namespace*, to its
                                     // device path (set before its own definition is made)
const uint32_t kDeviceLeft = 16;     // the entry only stands for such a definition, which nobody reads
                                     // through any more, for a process of its namespace to take back

struct Entry {
  volatile uint32_t ProcessId;  // 0: the slot is free
  volatile uint32_t Proof;      // the random part of the name of its proof of life
  volatile uint32_t Shares;     // shares of the record's UserCount it holds
  volatile uint32_t Flags;
  // The update in flight, complete before Pending is set.
  volatile uint32_t Pending;
  volatile uint32_t CountBefore;  // UserCount when the update began
  volatile uint32_t CountAfter;
  volatile uint32_t SharesAfter;
  volatile uint32_t FlagsAfter;
  volatile uint8_t LetterAfter;
  volatile uint8_t ReleaseAfter;  // the update frees the slot
  uint8_t Padding[2];
  // The logon session whose DOS device namespace the entry's "0:" lives in
  // (the one it made, or with kOwnDevice the one it reads through; otherwise
  // its process's own): 0x3E7 (the LocalSystem session) for the global
  // namespace, 0 when it could not be told (and in entries of builds that
  // did not write it).
  volatile uint32_t NamespaceLow;
  volatile uint32_t NamespaceHigh;
  uint8_t Reserved[16];
};

struct Table {
  Entry Entries[kSlots];
  // The kernel device path of the entry's "0:": of the copy it made
  // (kMadeCopy, kExposing), or of the copy it joined (kOwnDevice, kDeviceLeft).
  volatile wchar_t DevicePaths[kSlots][kPathChars];
};

static_assert(sizeof(wchar_t) == 2, "device paths are 16-bit wide strings");
static_assert(sizeof(Entry) == 64, "holder entry layout");
static_assert(offsetof(Entry, NamespaceLow) == 40, "holder entry layout");
static_assert(sizeof(Table) == 37632, "holder table layout");

// The global namespace's logon session: LocalSystem's.
const uint32_t kSystemNamespace = 0x3E7;

// The name of the proof of life of process `processId` with random part
// `number`: "Global\VSSHolder04.<pid>.<number>" in the global namespace, the
// same without the prefix in the local one, numbers as 8 hex digits.
const int kProofNameChars = 40;
inline void ProofName(bool global, uint32_t processId, uint32_t number, char name[kProofNameChars]) {
  static const char kGlobal[] = "Global\\VSSHolder04.";
  const char *prefix = global ? kGlobal : kGlobal + 7;
  char *out = name;
  while (*prefix != 0) *out++ = *prefix++;
  for (int shift = 28; shift >= 0; shift -= 4) *out++ = "0123456789ABCDEF"[(processId >> shift) & 0xF];
  *out++ = '.';
  for (int shift = 28; shift >= 0; shift -= 4) *out++ = "0123456789ABCDEF"[(number >> shift) & 0xF];
  *out = 0;
}

}  // namespace holder_layout

#endif
