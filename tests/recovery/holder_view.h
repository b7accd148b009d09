// The holder entries beside the shared record, read and written by name from
// the test's side, as another process sees them. The layout is declared here,
// apart from the library's own, so that a change of the shared format fails
// a test instead of agreeing with itself.
#ifndef VSSSHARE_TEST_HOLDER_VIEW_H
#define VSSSHARE_TEST_HOLDER_VIEW_H

#include <stdint.h>

#include <string>
#include <vector>

namespace recovery {

// One slot: 64 bytes, little-endian.
struct Holder {
  uint32_t ProcessId;  // 0: free
  uint32_t Unused;
  uint32_t Shares;
  uint32_t Flags;
  uint32_t Pending;  // an update in flight, described by the fields below
  uint32_t CountBefore;
  uint32_t CountAfter;
  uint32_t SharesAfter;
  uint32_t FlagsAfter;
  uint8_t LetterAfter;
  uint8_t ReleaseAfter;
  uint8_t Padding[2];
  uint32_t NamespaceLow;  // the logon session an owner's "0:" lives in (0x3E7: global)
  uint32_t NamespaceHigh;
  uint8_t Reserved[16];
};
static_assert(sizeof(Holder) == 64, "a holder slot is 64 bytes");

const int kHolderSlots = 64;
const int kDevicePathChars = 262;  // each slot's device path, after the 64 slots
const uint32_t kMadeCopy = 1;
const uint32_t kCopyLost = 4;

// Slot `slot`'s device path; empty without the section.
std::wstring HolderDevicePath(bool global, int slot);

// All slots; empty when the section does not exist.
std::vector<Holder> ReadHolders(bool global);
// Overwrites slot `slot` (and its device path). False without the section.
bool WriteHolder(bool global, int slot, const Holder &holder, const std::wstring &devicePath = std::wstring());

// The used slots as "<pid>:<shares>" with ":made", ":lost", ":flags<hex>"
// (any other bits) and ":pending" after them, in slot order, separated by
// spaces; "none" when every slot is free, "absent" without the section.
std::string HoldersText(bool global);

// "Global\VSSSlot04.<nn>" (two decimal digits), or without the prefix: the
// name of slot `slot`'s proof of life, which its holder keeps open.
std::string ProofName(bool global, int slot);

}  // namespace recovery

#endif
