// What "0:" names for this process, and the kernel's check of a device path.
#include "zero_device.h"

#include "shadow_device.h"

void ReadExposure(const wchar_t *const *inUse, uint32_t inUseCount, Exposure *exposure) {
  exposure->State = kExposureUndefined;
  exposure->Error = 0;
  exposure->ShadowCopyPath = false;
  exposure->Mappings[0] = 0;
  exposure->Mappings[1] = 0;
  // Two characters short: the list always ends in two terminators, even
  // when the system leaves off the last.
  DWORD length = QueryDosDeviceW(L"0:", exposure->Mappings, kMappingChars - 2);
  if (length == 0) {
    DWORD error = GetLastError();
    exposure->Mappings[0] = 0;
    exposure->Mappings[1] = 0;
    if (error == ERROR_FILE_NOT_FOUND) return;
    exposure->State = kExposureUnreadable;
    exposure->Error = error != 0 ? error : ERROR_GEN_FAILURE;
    return;
  }
  exposure->Mappings[length] = 0;
  exposure->Mappings[length + 1] = 0;
  const wchar_t *current = exposure->Mappings;
  if (current[0] == 0) return;
  exposure->ShadowCopyPath = shadow_device::IsShadowCopyPath(current);
  DWORD error = 0;
  // A dead copy's definition is one whoever meets it takes back, even when
  // an entry still claims it (its owner was killed, and nobody has repaired
  // that yet).
  if (exposure->ShadowCopyPath && shadow_device::Probe(current, &error) == shadow_device::kGone) {
    exposure->State = kExposureDeadCopy;
    return;
  }
  for (uint32_t i = 0; i < inUseCount; ++i) {
    if (SamePath(current, inUse[i])) {
      exposure->State = kExposureCopyInUse;
      return;
    }
  }
  exposure->State = kExposureForeign;
}

DeviceCheck CheckDevice(const wchar_t *path, uint8_t letter, DWORD *error) {
  *error = 0;
  if (!shadow_device::IsShadowCopyPath(path)) return kCheckNotCopyPath;
  if (letter < 'A' || letter > 'Z') {
    // No volume to compare with: only its end can be proved.
    switch (shadow_device::Probe(path, error)) {
      case shadow_device::kGone:
        return kCheckGone;
      case shadow_device::kUnknown:
        return kCheckUnchecked;
      case shadow_device::kExists:
        *error = ERROR_INVALID_DRIVE;
        return kCheckUnchecked;
    }
  }
  switch (shadow_device::CheckCopyOf(path, static_cast<char>(letter), error)) {
    case shadow_device::kVerified:
      return kCheckVerified;
    case shadow_device::kDeviceGone:
      return kCheckGone;
    case shadow_device::kNotVerified:
      break;
  }
  // The check says ERROR_WRONG_DISK of two serial numbers it read and found
  // different; any other error is a look that failed, which proves nothing.
  return *error == ERROR_WRONG_DISK ? kCheckOtherVolume : kCheckUnchecked;
}
