// The DOS device "0:" through which the shadow copy is read.
#include "platform.h"

bool DefineExposureDevice(const wchar_t *kernelPath) {
  return DefineDosDeviceW(DDD_RAW_TARGET_PATH, kExposureDeviceName, kernelPath) != 0;
}

bool RemoveExposureDevice() {
  return DefineDosDeviceW(DDD_REMOVE_DEFINITION, kExposureDeviceName, NULL) != 0;
}
