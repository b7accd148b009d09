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
