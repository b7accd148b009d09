// VSS_Start, VSS_Status and VSS_End.
#include "process_state.h"
#include "vssshare_exports.h"
#include "../platform/platform.h"
#include "../requester/requester.h"

ProcessState State;

namespace {

// Fixed ASCII rule: the host's locale plays no part.
char UpperCaseLetter(char letter) {
  return (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
}

bool Lock() { return State.MutexHandle == NULL || LockShared(State.MutexHandle); }

void Unlock() {
  if (State.MutexHandle != NULL) UnlockShared(State.MutexHandle);
}

void CountIn(char letter, wchar_t *devicePath) {
  if (State.SectionView != NULL) State.SectionView->UserCount++;
  memcpy(devicePath, kExposureDeviceName, sizeof kExposureDeviceName);
  State.LocalLetter = letter;
  State.Shares++;
}

// Only ends that follow an init under other names, or a late init, find the
// count at 0; it stays there rather than wrapping.
void CountOut() {
  if (State.SectionView != NULL && State.SectionView->UserCount > 0)
    State.SectionView->UserCount--;
}

void Forget() {
  State.Role = None;
  State.LocalLetter = 0;
  State.Shares = 0;
  State.MadeShadowCopy = false;
}

// Makes the shadow copy and exposes it under "0:".
int32_t CreateAndExpose(char letter, wchar_t *devicePath) {
  wchar_t kernelPath[kDevicePathChars];
  if (BeginShadowCopy(letter, kernelPath) < 0) return VSSSHARE_E_SHADOW_COPY_FAILED;
  if (State.SectionView != NULL) State.SectionView->DriveLetter = static_cast<uint8_t>(letter);
  if (!DefineExposureDevice(kernelPath)) {
    // Nothing would ever end a copy that no role holds.
    DropShadowCopy();
    return VSSSHARE_E_DEVICE_FAILED;
  }
  KeepShadowCopy();
  State.DeviceDefined = 1;
  State.Role = Owner;
  State.Shares = 0;
  State.MadeShadowCopy = true;
  CountIn(letter, devicePath);
  return VSSSHARE_OK;
}

int32_t StartLocked(char letter, wchar_t *devicePath) {
  SharedRecord *record = State.SectionView;
  if (record != NULL && record->UserCount != 0) {
    if (record->DriveLetter != static_cast<uint8_t>(letter)) return VSSSHARE_E_OTHER_VOLUME_IN_USE;
    State.Role = Joined;
    CountIn(letter, devicePath);
    return VSSSHARE_OK;
  }
  return CreateAndExpose(letter, devicePath);
}

// The owner's last end: remove "0:", complete and release the copy.
int32_t TearDown() {
  int32_t result = VSSSHARE_OK;
  if (State.DeviceDefined && !RemoveExposureDevice()) result = VSSSHARE_E_DEVICE_FAILED;
  if (EndShadowCopy() < 0) result = VSSSHARE_E_COMPLETION_FAILED;
  if (State.SectionView != NULL) State.SectionView->DriveLetter = 0;
  CountOut();
  Forget();
  return result;
}

int32_t EndLocked() {
  switch (State.Role) {
    case Joined:
      CountOut();
      if (--State.Shares == 0)
        Forget();
      else if (State.Shares == 1 && State.MadeShadowCopy)
        State.Role = Owner;
      return VSSSHARE_OK;
    case Owner:
      if (State.SectionView != NULL && State.SectionView->UserCount > 1)
        return VSSSHARE_E_STILL_IN_USE;
      return TearDown();
    default:
      return VSSSHARE_E_NOT_STARTED;
  }
}

}  // namespace

extern "C" int32_t __cdecl VSS_Start(char letter, wchar_t *devicePath) {
  letter = UpperCaseLetter(letter);
  if (letter < 'A' || letter > 'Z' || devicePath == NULL) return VSSSHARE_E_BAD_ARGUMENT;
  if (!Lock()) return VSSSHARE_E_LOCK_FAILED;
  int32_t result = StartLocked(letter, devicePath);
  Unlock();
  return result;
}

extern "C" int32_t __cdecl VSS_End(void) {
  if (!Lock()) return VSSSHARE_E_LOCK_FAILED;
  int32_t result = EndLocked();
  Unlock();
  return result;
}

extern "C" int32_t __cdecl VSS_Status(char *letter, int32_t *count) {
  char statusLetter;
  int32_t statusCount;
  if (State.SectionView != NULL) {
    statusLetter = static_cast<char>(State.SectionView->DriveLetter);
    statusCount = static_cast<int32_t>(State.SectionView->UserCount);
  } else {
    statusLetter = static_cast<char>(State.LocalLetter & 0xFF);
    statusCount = State.LocalLetter != 0 ? 1 : 0;
  }
  if (letter != NULL) *letter = statusLetter;
  if (count != NULL) *count = statusCount;
  return VSSSHARE_OK;
}
