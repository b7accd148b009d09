// Mappings of "0:" that name shadow copies which no longer exist.
//
// A definition of "0:" can outlive every process that knew of it: its
// maker killed, the coordination objects gone with the last process that
// had them open, a process that never had them. Whoever made it, once the
// copy it names has ended it serves nobody, and the kernel itself says so:
// the copy's device is gone. That one fact, asked where "0:" is in the way
// and never kept anywhere, is what lets a later start take the mapping
// back. Only "not found" from opening the device proves it gone; access
// denied or any other failure proves nothing, and a mapping to anything but
// a shadow copy's device is never judged at all.
#include "holders.h"
#include "vssshare.h"
#include "../platform/shadow_device.h"

namespace {

bool DeadCopy(const wchar_t *mapping) {
  DWORD error = 0;
  return shadow_device::IsShadowCopyPath(mapping) && shadow_device::Probe(mapping, &error) == shadow_device::kGone;
}

}  // namespace

void TakeBackDeadMappings() {
  // Each removal may bring an earlier mapping back on top: look again, a
  // bounded number of times.
  for (int round = 0; round < kMostMappings; ++round) {
    wchar_t mappings[kMostMappings][kDevicePathChars];
    DWORD error = 0;
    int count = ReadExposureMappings(mappings, &error);
    bool removed = false;
    for (int i = 0; i < count; ++i)
      if (DeadCopy(mappings[i]) && RemoveExposureDeviceTo(mappings[i]) == 0) removed = true;
    if (!removed) return;
  }
}

DWORD CauseOfMappingInWay() {
  wchar_t mappings[kMostMappings][kDevicePathChars];
  DWORD error = 0;
  if (ReadExposureMappings(mappings, &error) == 0) return error;
  DWORD probeError = 0;
  if (!shadow_device::IsShadowCopyPath(mappings[0])) return VSSSHARE_CAUSE_DEVICE_IN_USE;
  switch (shadow_device::Probe(mappings[0], &probeError)) {
    case shadow_device::kExists:
      return VSSSHARE_CAUSE_COPY_STILL_EXISTS;
    case shadow_device::kGone:
      // A copy that has ended, in a name this process may not remove (a
      // global one, seen from a user's logon session): a LocalSystem
      // process takes it back.
      return ERROR_ACCESS_DENIED;
    case shadow_device::kUnknown:
      break;
  }
  return VSSSHARE_CAUSE_DEVICE_IN_USE;
}

DWORD ExposureInTheWay(const wchar_t *replacing) {
  DWORD error = 0;
  for (int look = 0; look < 2; ++look) {
    ExposureLookup seen = LookUpExposureDevice(replacing, &error);
    if (seen == kExposureUndefined || (replacing != NULL && seen == kExposureNamesPath)) return 0;
    if (look == 0) TakeBackDeadMappings();
  }
  DWORD cause = CauseOfMappingInWay();
  // A copy that has ended, in a global name this process may not remove:
  // a logon session's own definition overrides a global one, so the
  // definition is made over it where the system allows that (the global
  // one waits for a LocalSystem process to meet it).
  return cause == ERROR_ACCESS_DENIED ? 0 : cause;
}

DWORD DefineWhereFree(const wchar_t *path, const wchar_t *replacing) {
  DWORD inTheWay = ExposureInTheWay(replacing);
  if (inTheWay != 0) return inTheWay;
  DWORD error = DefineExposureDevice(path);
  // Where the system refuses to cover it, it is still what is in the way.
  if (error == ERROR_ALREADY_EXISTS && CauseOfMappingInWay() == ERROR_ACCESS_DENIED) return ERROR_ACCESS_DENIED;
  return error;
}
