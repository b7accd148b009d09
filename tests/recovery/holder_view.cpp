#include "holder_view.h"

#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

namespace recovery {
namespace {

const char *HoldersName(bool global) { return global ? "Global\\VSSShared04.Holders2" : "VSSShared04.Holders2"; }
const DWORD kTableBytes = kHolderSlots * sizeof(Holder) + kHolderSlots * kDevicePathChars * sizeof(wchar_t);

struct Mapping {
  HANDLE Section;
  BYTE *View;
  // View stays NULL if either the open or the mapping fails, so callers test View alone.
  Mapping(bool global, DWORD access) : Section(OpenFileMappingA(access, FALSE, HoldersName(global))), View(NULL) {
    if (Section != NULL) View = static_cast<BYTE *>(MapViewOfFile(Section, access, 0, 0, kTableBytes));
  }
  ~Mapping() {
    if (View != NULL) UnmapViewOfFile(View);
    if (Section != NULL) CloseHandle(Section);
  }
};

}  // namespace

std::vector<Holder> ReadHolders(bool global) {
  std::vector<Holder> holders;
  Mapping table(global, FILE_MAP_READ);
  if (table.View == NULL) return holders;
  holders.resize(kHolderSlots);
  memcpy(&holders[0], table.View, kHolderSlots * sizeof(Holder));
  return holders;
}

bool WriteHolder(bool global, int slot, const Holder &holder, const std::wstring &devicePath) {
  Mapping table(global, FILE_MAP_WRITE);
  if (table.View == NULL) return false;
  memcpy(table.View + slot * sizeof(Holder), &holder, sizeof holder);
  // Slot 2's path starts at byte 4096 + 2 * 524 = 5144. The path must stay below 262 characters to
  // keep a terminator.
  wchar_t *path = reinterpret_cast<wchar_t *>(table.View + kHolderSlots * sizeof(Holder)) + slot * kDevicePathChars;
  memset(path, 0, kDevicePathChars * sizeof(wchar_t));
  memcpy(path, devicePath.c_str(), devicePath.size() * sizeof(wchar_t));
  return true;
}

std::wstring HolderDevicePath(bool global, int slot) {
  Mapping table(global, FILE_MAP_READ);
  if (table.View == NULL) return std::wstring();
  const wchar_t *path =
      reinterpret_cast<const wchar_t *>(table.View + kHolderSlots * sizeof(Holder)) + slot * kDevicePathChars;
  // The bounded length stops a path that fills its slot from running into the next.
  return std::wstring(path, wcsnlen(path, kDevicePathChars));
}

std::string HoldersText(bool global) {
  std::vector<Holder> holders = ReadHolders(global);
  if (holders.empty()) return "absent";
  std::string text;
  for (const Holder &h : holders) {
    if (h.ProcessId == 0 && h.Pending == 0) continue;
    if (!text.empty()) text += " ";
    text += std::to_string(h.ProcessId) + ":" + std::to_string(h.Shares);
    if (h.Flags & kMadeCopy) text += ":made";
    if (h.Flags & kCopyLost) text += ":lost";
    if (h.Flags & ~(kMadeCopy | kCopyLost)) {
      char other[24];
      snprintf(other, sizeof other, ":flags%X", h.Flags & ~(kMadeCopy | kCopyLost));
      text += other;
    }
    if (h.Pending != 0) text += ":pending";
  }
  return text.empty() ? "none" : text;
}

std::string ProofName(bool global, int slot) {
  char name[64];
  snprintf(name, sizeof name, "%sVSSSlot04.%02d", global ? "Global\\" : "", slot);
  return name;
}

}  // namespace recovery
