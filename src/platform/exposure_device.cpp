// The DOS device "0:" through which the shadow copy is read.
#include "platform.h"

DWORD DefineExposureDevice(const wchar_t *kernelPath) {
  if (DefineDosDeviceW(DDD_RAW_TARGET_PATH, kExposureDeviceName, kernelPath)) return 0;
  return ErrorOfFailedCall();
}


ExposureLookup LookUpExposureDevice(const wchar_t *kernelPath, DWORD *error) {
  // The targets come as a list, the most recent first, each terminated. A
  // target too long for the buffer is not a device path of ours.
  wchar_t targets[kDevicePathChars + 2];
  if (QueryDosDeviceW(kExposureDeviceName, targets, kDevicePathChars + 2) == 0) {
    *error = ErrorOfFailedCall();
    return *error == ERROR_FILE_NOT_FOUND ? kExposureUndefined : kExposureNamesOther;
  }
  int i = 0;
  while (targets[i] != 0 && targets[i] == kernelPath[i]) ++i;
  if (targets[i] == kernelPath[i]) return kExposureNamesPath;
  *error = ERROR_ALREADY_EXISTS;
  return kExposureNamesOther;
}

bool ExposureDeviceIs(const wchar_t *kernelPath) {
  DWORD error = 0;
  return LookUpExposureDevice(kernelPath, &error) == kExposureNamesPath;
}

DWORD RemoveExposureDeviceIfItNames(const wchar_t *kernelPath) {
  DWORD error = 0;
  switch (LookUpExposureDevice(kernelPath, &error)) {
    case kExposureNamesPath:
      return RemoveExposureDeviceTo(kernelPath);
    case kExposureNamesOther:
      if (error != ERROR_ALREADY_EXISTS) return error;
      break;
    case kExposureUndefined:
      break;
  }
  return ERROR_FILE_NOT_FOUND;
}

DWORD RemoveExposureDeviceTo(const wchar_t *kernelPath) {
  // Windows removes exactly the definition with this target, wherever it is
  // in the stack of definitions; Wine ignores the flag and removes the most
  // recent one, which is why callers look first.
  const DWORD flags = DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH;
  if (DefineDosDeviceW(flags, kExposureDeviceName, kernelPath)) return 0;
  return ErrorOfFailedCall();
}

namespace {

// Short: Wine 8 overruns a buffer of its own on DOS device names longer than
// six characters.
const wchar_t kMarkName[] = L"VSS0:";

// The most recent target of `name`, terminated; false when undefined or too long.
bool FirstTarget(const wchar_t *name, wchar_t *target, int chars) {
  // The targets come as a list; a buffer two characters longer holds the
  // list's end too.
  wchar_t targets[kMarkChars + 2];
  if (QueryDosDeviceW(name, targets, kMarkChars + 2) == 0) return false;
  int i = 0;
  for (; i < chars - 1 && targets[i] != 0; ++i) target[i] = targets[i];
  target[i] = 0;
  return targets[i] == 0;
}

}  // namespace

bool ReadExposureDevice(wchar_t kernelPath[]) {
  return FirstTarget(kExposureDeviceName, kernelPath, kDevicePathChars);
}

bool ReadDefinitionMark(wchar_t mark[kMarkChars]) { return FirstTarget(kMarkName, mark, kMarkChars); }

bool DefineDefinitionMark(const wchar_t *mark) {
  return DefineDosDeviceW(DDD_RAW_TARGET_PATH, kMarkName, mark) != FALSE;
}

void RemoveDefinitionMark(const wchar_t *mark) {
  DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH, kMarkName, mark);
}
