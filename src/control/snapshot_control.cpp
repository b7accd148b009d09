// VSS_Start, VSS_Status and VSS_End.
#include "process_state.h"
#include "outcome.h"
#include "vssshare_exports.h"
#include "../platform/platform.h"
#include "../requester/requester.h"

ProcessState State;

namespace {

// Fixed ASCII rule: the host's locale plays no part.
char UpperCaseLetter(char letter) {
  return (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
}

Outcome Lock() {
  if (State.MutexHandle == NULL) return Success();
  DWORD error = LockShared(State.MutexHandle);
  return error == 0 ? Success() : Failure(VSSSHARE_E_LOCK_FAILED, error);
}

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
Outcome CreateAndExpose(char letter, wchar_t *devicePath) {
  wchar_t kernelPath[kDevicePathChars];
  DWORD cause = 0;
  if (BeginShadowCopy(letter, kernelPath, &cause) < 0)
    return Failure(VSSSHARE_E_SHADOW_COPY_FAILED, cause);
  if (State.SectionView != NULL) State.SectionView->DriveLetter = static_cast<uint8_t>(letter);
  DWORD error = DefineExposureDevice(kernelPath);
  if (error != 0) {
    // Nothing would ever end a copy that no role holds.
    DropShadowCopy();
    return Failure(VSSSHARE_E_DEVICE_FAILED, error);
  }
  KeepShadowCopy();
  State.DeviceDefined = 1;
  State.Role = Owner;
  State.Shares = 0;
  State.MadeShadowCopy = true;
  CountIn(letter, devicePath);
  return Success();
}

Outcome StartLocked(char letter, wchar_t *devicePath) {
  SharedRecord *record = State.SectionView;
  if (record != NULL && record->UserCount != 0) {
    if (record->DriveLetter != static_cast<uint8_t>(letter))
      return Failure(VSSSHARE_E_OTHER_VOLUME_IN_USE, VSSSHARE_CAUSE_OTHER_VOLUME_IN_USE);
    State.Role = Joined;
    CountIn(letter, devicePath);
    return Success();
  }
  return CreateAndExpose(letter, devicePath);
}

// The owner's last end: remove "0:", complete and release the copy. When
// both fail, the completion's failure is the one reported.
Outcome TearDown() {
  Outcome result = Success();
  if (State.DeviceDefined) {
    DWORD error = RemoveExposureDevice();
    if (error != 0) result = Failure(VSSSHARE_E_DEVICE_FAILED, error);
  }
  DWORD cause = 0;
  if (EndShadowCopy(&cause) < 0) result = Failure(VSSSHARE_E_COMPLETION_FAILED, cause);
  if (State.SectionView != NULL) State.SectionView->DriveLetter = 0;
  CountOut();
  Forget();
  return result;
}

Outcome EndLocked() {
  switch (State.Role) {
    case Joined:
      CountOut();
      if (--State.Shares == 0)
        Forget();
      else if (State.Shares == 1 && State.MadeShadowCopy)
        State.Role = Owner;
      return Success();
    case Owner:
      if (State.SectionView != NULL && State.SectionView->UserCount > 1)
        return Failure(VSSSHARE_E_STILL_IN_USE, VSSSHARE_CAUSE_STILL_IN_USE);
      return TearDown();
    default:
      return Failure(VSSSHARE_E_NOT_STARTED, VSSSHARE_CAUSE_NOT_STARTED);
  }
}

// Hands the result to the host, with the cause of a failure as the thread's
// last-error value: set last, so that nothing done before returning (the
// unlock, releases, frees) can change it.
int32_t Report(Outcome outcome) {
  if (outcome.Code != VSSSHARE_OK) SetCallerError(outcome.Cause);
  return outcome.Code;
}

}  // namespace

extern "C" int32_t __cdecl VSS_Start(char letter, wchar_t *devicePath) {
  letter = UpperCaseLetter(letter);
  if (letter < 'A' || letter > 'Z' || devicePath == NULL)
    return Report(Failure(VSSSHARE_E_BAD_ARGUMENT, VSSSHARE_CAUSE_BAD_ARGUMENT));
  Outcome locked = Lock();
  if (locked.Code != VSSSHARE_OK) return Report(locked);
  Outcome result = StartLocked(letter, devicePath);
  Unlock();
  return Report(result);
}

extern "C" int32_t __cdecl VSS_End(void) {
  Outcome locked = Lock();
  if (locked.Code != VSSSHARE_OK) return Report(locked);
  Outcome result = EndLocked();
  Unlock();
  return Report(result);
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
