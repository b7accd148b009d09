// What a drive letter names for this process, judged by the device rule.
#include "drive_letters.h"

#include "shadow_device.h"

namespace {

void LetterName(char letter, wchar_t name[3]) {
  name[0] = static_cast<wchar_t>(letter);
  name[1] = L':';
  name[2] = 0;
}

}  // namespace

void LookAtLetter(char letter, LetterLook *look) {
  look->State = kLetterFree;
  look->Error = 0;
  look->Mappings[0] = 0;
  look->Mappings[1] = 0;
  wchar_t name[3];
  LetterName(letter, name);
  // Two characters short: the list always ends in two terminators, even
  // when the system leaves off the last.
  DWORD length = QueryDosDeviceW(name, look->Mappings, kMappingChars - 2);
  if (length == 0) {
    DWORD error = GetLastError();
    look->Mappings[0] = 0;
    look->Mappings[1] = 0;
    if (error == ERROR_FILE_NOT_FOUND) return;
    look->State = kLetterUnreadable;
    look->Error = error != 0 ? error : ERROR_GEN_FAILURE;
    return;
  }
  look->Mappings[length] = 0;
  look->Mappings[length + 1] = 0;
  const wchar_t *current = look->Mappings;
  if (current[0] == 0) return;
  if (!shadow_device::IsShadowCopyPath(current)) {
    look->State = kLetterOther;
    return;
  }
  switch (shadow_device::Probe(current, &look->Error)) {
    case shadow_device::kGone:
      look->State = kLetterDeadCopy;
      break;
    case shadow_device::kExists:
      look->State = kLetterLiveCopy;
      break;
    case shadow_device::kUnknown:
      look->State = kLetterCopyUnknown;
      break;
  }
}

bool ListHolds(const wchar_t *mappings, const wchar_t *path) {
  for (; *mappings != 0; mappings += lstrlenW(mappings) + 1)
    if (SamePath(mappings, path)) return true;
  return false;
}

DWORD RemoveLetterMapping(char letter, const wchar_t *path) {
  wchar_t name[3];
  LetterName(letter, name);
  const DWORD flags = DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH;
  if (DefineDosDeviceW(flags, name, path)) return 0;
  DWORD error = GetLastError();
  return error != 0 ? error : ERROR_GEN_FAILURE;
}
