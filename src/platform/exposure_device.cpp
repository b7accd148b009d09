// The DOS device "0:" through which the shadow copy is read.
#include "platform.h"

DWORD DefineExposureDevice(const wchar_t *kernelPath) {
  if (DefineDosDeviceW(DDD_RAW_TARGET_PATH, kExposureDeviceName, kernelPath)) return 0;
  return ErrorOfFailedCall();
}

int ReadExposureMappings(wchar_t mappings[kMostMappings][kDevicePathChars], DWORD *error) {
  // The targets come as a list, the most recent first, each terminated,
  // and the list ends with an empty one.
  wchar_t targets[kMostMappings * kDevicePathChars + 1];
  *error = 0;
  DWORD length = QueryDosDeviceW(kExposureDeviceName, targets, sizeof targets / sizeof targets[0]);
  if (length == 0) {
    // A list too long for the buffer is not one of ours, and Windows
    // writes nothing of it: nothing is known of it but that.
    *error = ErrorOfFailedCall();
    return 0;
  }
  targets[length - 1] = 0;
  int count = 0;
  DWORD i = 0;
  while (i < length && targets[i] != 0 && count < kMostMappings) {
    int n = 0;
    bool cut = false;
    for (; i < length && targets[i] != 0; ++i) {
      if (n < kDevicePathChars - 1)
        mappings[count][n++] = targets[i];
      else
        cut = true;
    }
    // One cut short ends in a mark no device path of ours has, so that it
    // never compares equal to one.
    if (cut) mappings[count][n - 1] = L'?';
    mappings[count][n] = 0;
    ++count;
    ++i;
  }
  return count;
}

ExposureLookup LookUpExposureDevice(const wchar_t *kernelPath, DWORD *error) {
  wchar_t mappings[kMostMappings][kDevicePathChars];
  if (ReadExposureMappings(mappings, error) == 0)
    return *error == ERROR_FILE_NOT_FOUND ? kExposureUndefined : kExposureNamesOther;
  if (kernelPath == NULL) {
    *error = ERROR_ALREADY_EXISTS;
    return kExposureNamesOther;
  }
  int i = 0;
  while (mappings[0][i] != 0 && mappings[0][i] == kernelPath[i]) ++i;
  if (mappings[0][i] == kernelPath[i]) return kExposureNamesPath;
  *error = ERROR_ALREADY_EXISTS;
  return kExposureNamesOther;
}

namespace {

bool Same(const wchar_t *a, const wchar_t *b) {
  while (*a != 0 && *a == *b) ++a, ++b;
  return *a == *b;
}

}  // namespace

DWORD RemoveExposureDeviceIfItNames(const wchar_t *kernelPath) {
  wchar_t mappings[kMostMappings][kDevicePathChars];
  DWORD error = 0;
  int count = ReadExposureMappings(mappings, &error);
  if (count == 0 && error != ERROR_FILE_NOT_FOUND) return error;
  for (int i = 0; i < count; ++i)
    if (Same(mappings[i], kernelPath)) return RemoveExposureDeviceTo(kernelPath);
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
