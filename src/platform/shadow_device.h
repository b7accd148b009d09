// Questions about a shadow copy's kernel device, which the kernel answers
// itself: does it still exist, and is it a shadow copy of a given volume.
// Header-only, kernel32 alone, so that the DLL and snaprun --status judge a
// device path by the one rule.
//
// A device path may come from shared memory that any account can write:
// every look at it is bounded, whatever it holds.
#ifndef VSSSHARE_SHADOW_DEVICE_H
#define VSSSHARE_SHADOW_DEVICE_H

#include <windows.h>

namespace shadow_device {

// The form the service gives a shadow copy's device, after "\\?\GLOBALROOT".
const wchar_t kDevicePrefix[] = L"\\Device\\HarddiskVolumeShadowCopy";
const int kPrefixChars = sizeof kDevicePrefix / sizeof kDevicePrefix[0] - 1;
const int kMaxDigits = 10;
// "\\?\GLOBALROOT", the device path, a backslash and the terminator.
const int kWin32PathChars = 14 + kPrefixChars + kMaxDigits + 2;

// `path` is "\Device\HarddiskVolumeShadowCopy<number>" and nothing else.
// Only the shadow copy provider makes devices of that name in "\Device",
// where no account but the system's own may create objects.
inline bool IsShadowCopyPath(const volatile wchar_t *path) {
  int i = 0;
  for (; i < kPrefixChars; ++i)
    if (path[i] != kDevicePrefix[i]) return false;
  int digits = 0;
  for (; digits <= kMaxDigits && path[i] >= L'0' && path[i] <= L'9'; ++i) ++digits;
  return digits >= 1 && digits <= kMaxDigits && path[i] == 0;
}

// The device as a Win32 path, with a trailing backslash (its root folder)
// when `root`. False when `kernelPath` is not a shadow copy's device path.
inline bool Win32Path(const volatile wchar_t *kernelPath, bool root, wchar_t out[kWin32PathChars]) {
  if (!IsShadowCopyPath(kernelPath)) return false;
  static const wchar_t kGlobalRoot[] = L"\\\\?\\GLOBALROOT";
  int n = 0;
  for (int i = 0; kGlobalRoot[i] != 0; ++i) out[n++] = kGlobalRoot[i];
  // Bounded again: shared memory may have changed since the look above.
  for (int i = 0; i < kPrefixChars + kMaxDigits && kernelPath[i] != 0; ++i) out[n++] = kernelPath[i];
  if (root) out[n++] = L'\\';
  out[n] = 0;
  return true;
}

enum State {
  kGone,     // the device's own open says it does not exist
  kExists,   // it opened
  kUnknown,  // anything else: access denied, a failure, or not a shadow copy's path
};

// Whether the shadow copy device `kernelPath` exists. Only "not found" from
// opening the device itself proves it gone; `error` gets the open's error.
inline State Probe(const volatile wchar_t *kernelPath, DWORD *error) {
  *error = 0;
  wchar_t path[kWin32PathChars];
  if (!Win32Path(kernelPath, false, path)) return kUnknown;
  // No access asked: opening a volume for its attributes needs no right.
  HANDLE device = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, 0, NULL);
  if (device != INVALID_HANDLE_VALUE) {
    CloseHandle(device);
    return kExists;
  }
  *error = GetLastError();
  return *error == ERROR_FILE_NOT_FOUND ? kGone : kUnknown;
}

enum Check {
  kVerified,     // a live shadow copy of the volume
  kDeviceGone,   // of the right form, and provably gone
  kNotVerified,  // anything else: another form, another volume, or a look that failed
};

// Whether `kernelPath` names a live shadow copy of the volume of drive
// `letter` ('A' to 'Z'). A shadow copy is a block-for-block image of its
// volume, so its file system carries the volume's serial number; with the
// device's form (only the system makes such devices) a serial number equal
// to the live volume's says it is that volume's copy. Windows XP offers no
// call that names a shadow copy's original volume to a process that did not
// make the copy.
inline Check CheckCopyOf(const volatile wchar_t *kernelPath, char letter, DWORD *error) {
  *error = 0;
  if (!IsShadowCopyPath(kernelPath)) {
    *error = ERROR_BAD_PATHNAME;
    return kNotVerified;
  }
  switch (Probe(kernelPath, error)) {
    case kGone:
      return kDeviceGone;
    case kUnknown:
      return kNotVerified;
    case kExists:
      break;
  }
  wchar_t root[kWin32PathChars];
  Win32Path(kernelPath, true, root);
  wchar_t volume[4] = {static_cast<wchar_t>(letter), L':', L'\\', 0};
  DWORD copySerial = 0, liveSerial = 0;
  if (!GetVolumeInformationW(root, NULL, 0, &copySerial, NULL, NULL, NULL, 0) ||
      !GetVolumeInformationW(volume, NULL, 0, &liveSerial, NULL, NULL, NULL, 0)) {
    *error = GetLastError();
    if (*error == 0) *error = ERROR_GEN_FAILURE;
    return kNotVerified;
  }
  if (copySerial != liveSerial) {
    *error = ERROR_WRONG_DISK;
    return kNotVerified;
  }
  return kVerified;
}

}  // namespace shadow_device

#endif
