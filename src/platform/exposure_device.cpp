// The DOS device "0:" through which the shadow copy is read.
#include "platform.h"

DWORD DefineExposureDevice(const wchar_t *kernelPath) {
  if (DefineDosDeviceW(DDD_RAW_TARGET_PATH, kExposureDeviceName, kernelPath)) return 0;
  return ErrorOfFailedCall();
}

DWORD RemoveExposureDevice() {
  if (DefineDosDeviceW(DDD_REMOVE_DEFINITION, kExposureDeviceName, NULL)) return 0;
  return ErrorOfFailedCall();
}

bool ExposureDeviceIs(const wchar_t *kernelPath) {
  // The targets come as a list, the most recent first, each terminated.
  wchar_t targets[kDevicePathChars + 2];
  if (QueryDosDeviceW(kExposureDeviceName, targets, kDevicePathChars + 2) == 0) return false;
  int i = 0;
  while (targets[i] != 0 && targets[i] == kernelPath[i]) ++i;
  return targets[i] == kernelPath[i];
}

DWORD RemoveExposureDeviceTo(const wchar_t *kernelPath) {
  // Windows removes exactly the definition with this target, wherever it is
  // in the stack of definitions; Wine ignores the flag and removes the most
  // recent one, which is why callers look first.
  const DWORD flags = DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH;
  if (DefineDosDeviceW(flags, kExposureDeviceName, kernelPath)) return 0;
  return ErrorOfFailedCall();
}
