// What "0:" names for this process, and how a device path in the holder
// table stands the kernel's check: the two questions snaprun asks about
// devices, for --status and for a start refused over "0:".
#ifndef SNAPRUN_ZERO_DEVICE_H
#define SNAPRUN_ZERO_DEVICE_H

#include <windows.h>
#include <stdint.h>

// Room for every mapping of "0:" at once (Windows stacks definitions).
const DWORD kMappingChars = 4096;

enum ExposureState {
  kExposureUndefined,   // "0:" names nothing here
  kExposureCopyInUse,   // the device path of the entry that claims the copy in use
  kExposureDeadCopy,    // a shadow copy's device that is provably gone: the next start or end takes it back
  kExposureForeign,     // anything else: another target, or a live shadow copy no entry explains
  kExposureUnreadable,  // the look-up failed (Error)
};

struct Exposure {
  ExposureState State;
  DWORD Error;
  // QueryDosDeviceW's list, the current mapping first: each terminated,
  // the list by an empty one.
  wchar_t Mappings[kMappingChars];
  // The current mapping is of the form of a shadow copy's device.
  bool ShadowCopyPath;
};

// Exactly the same characters: device paths are names, not words, and a
// locale's comparison would take some different ones for equal.
inline bool SamePath(const wchar_t *a, const wchar_t *b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

// Reads "0:" as this process resolves it (its session's definitions over
// the global ones). `inUse` lists the device paths that claim the copy in
// use (`inUseCount` of them, each terminated): the current mapping is the
// copy in use when it equals one.
void ReadExposure(const wchar_t *const *inUse, uint32_t inUseCount, Exposure *exposure);

// The current mapping, or "" when there is none.
inline const wchar_t *CurrentMapping(const Exposure &exposure) { return exposure.Mappings; }

enum DeviceCheck {
  kCheckVerified,      // a live shadow copy of the record's volume
  kCheckNotCopyPath,   // not of the form of a shadow copy's device
  kCheckGone,          // of that form, and provably gone
  kCheckOtherVolume,   // a live shadow copy whose volume's serial number is another
  kCheckUnchecked,     // a look that failed: neither shown to hold nor to fail
  kCheckUnreadable,    // no terminated path to check
};

// Whether `path` stands as a live shadow copy of drive `letter` (a byte of
// the record: anything but 'A' to 'Z' leaves the serial number unchecked).
// `error` gets the failed look's error for kCheckUnchecked.
DeviceCheck CheckDevice(const wchar_t *path, uint8_t letter, DWORD *error);

// The check proves the path is no live shadow copy of the volume (every
// other outcome but kCheckVerified proves nothing either way).
inline bool CheckFails(DeviceCheck check) {
  return check == kCheckNotCopyPath || check == kCheckGone || check == kCheckOtherVolume;
}

#endif
