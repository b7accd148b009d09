// The layout of the holder table, the named section beside the shared record
// that says which processes hold the record's shares. This is its one
// definition: the DLL writes it, snaprun --status reads it. Layout only: no
// state, no calls, so that a reader can include it without the library.
//
// Every field can hold anything at all when a reader looks (another process
// may be in the middle of an update, and any account that shares the copy
// can write garbage): a reader bounds every value it uses, and nothing in the
// table is taken as proof of anything. What the kernel vouches for is each
// slot's proof of life: a named event that only the slot's holder has open,
// for as long as it holds shares through that slot.
#ifndef VSSSHARE_HOLDER_LAYOUT_H
#define VSSSHARE_HOLDER_LAYOUT_H

#include <stddef.h>
#include <stdint.h>

namespace holder_layout {

// The table's section is named after the record's. The "2" sets it apart
// from the table of builds that named proofs of life after process ids:
// each kind sees the other's shares only as counts that no entry explains,
// which neither takes away.
const char kLocalTableName[] = "VSSShared04.Holders2";
const char kGlobalTableName[] = "Global\\VSSShared04.Holders2";

const uint32_t kSlots = 64;
// Wide characters of a kernel device path, terminator included.
const int kPathChars = 262;

// Flags of an entry.
const uint32_t kMadeCopy = 1;        // its process made the shadow copy in use (the copy's claim)
const uint32_t kCopyLost = 4;        // it died owning the copy in use while others used it
// Bits 2, 8 and 16 were written by earlier builds of the table and mean
// nothing here.

struct Entry {
  volatile uint32_t ProcessId;  // 0: the slot is free; for people, and for the holder's own check
  // Of its shares, those the record no longer counts: a lost copy that
  // nobody used any more left the record idle under them (0 otherwise).
  volatile uint32_t Uncounted;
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
  // The logon session whose DOS device namespace the owner's "0:" lives in:
  // 0x3E7 (the LocalSystem session) for the global namespace, 0 when it
  // could not be told. Written for people (snaprun --status); the library
  // never acts on it.
  volatile uint32_t NamespaceLow;
  volatile uint32_t NamespaceHigh;
  uint8_t Reserved[16];
};

struct Table {
  Entry Entries[kSlots];
  // The kernel device path of the copy an entry made (kMadeCopy): where its
  // joiners in other namespaces find it, once they have checked it.
  volatile wchar_t DevicePaths[kSlots][kPathChars];
};

static_assert(sizeof(wchar_t) == 2, "device paths are 16-bit wide strings");
static_assert(sizeof(Entry) == 64, "holder entry layout");
static_assert(offsetof(Entry, NamespaceLow) == 40, "holder entry layout");
static_assert(sizeof(Table) == 37632, "holder table layout");

// The global namespace's logon session: LocalSystem's.
const uint32_t kSystemNamespace = 0x3E7;

// The name of slot `slot`'s proof of life: "Global\VSSSlot04.<nn>" for the
// global table, the same without the prefix for the local one. It is named
// after the slot and nothing else, so that nothing written into the table
// can make another slot's holder look dead or alive.
const int kProofNameChars = 24;
inline void SlotProofName(bool global, uint32_t slot, char name[kProofNameChars]) {
  static const char kGlobal[] = "Global\\VSSSlot04.";
  const char *prefix = global ? kGlobal : kGlobal + 7;
  char *out = name;
  while (*prefix != 0) *out++ = *prefix++;
  *out++ = static_cast<char>('0' + (slot / 10) % 10);
  *out++ = static_cast<char>('0' + slot % 10);
  *out = 0;
}

}  // namespace holder_layout

#endif
