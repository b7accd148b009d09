// VSS_Start, VSS_Status and VSS_End.
#include "../coordination/process_state.h"
#include "outcome.h"
#include "vssshare_exports.h"
#include "../coordination/former_record.h"
#include "../coordination/holders.h"
#include "../platform/platform.h"
#include "../platform/shadow_device.h"
#include "../requester/requester.h"

ProcessState State;

namespace {

// Fixed ASCII rule: the host's locale plays no part.
char UpperCaseLetter(char letter) {
  return (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
}

// A mutex that comes back abandoned tells that its holder died in the
// middle of a start or an end: what it left half done is put right first.
Outcome Lock() {
  if (State.MutexHandle == NULL) return Success();
  bool abandoned = false;
  DWORD error = LockShared(State.MutexHandle, &abandoned);
  if (error != 0) return Failure(VSSSHARE_E_LOCK_FAILED, error);
  if (abandoned && HoldersInUse()) RepairAfterAbandonedLock();
  return Success();
}

void Unlock() {
  if (State.MutexHandle != NULL) UnlockShared(State.MutexHandle);
}

bool RecordInUse() { return State.SectionView != NULL && State.SectionView->UserCount != 0; }

bool CopyInUseLost() { return HoldersInUse() && LostCopyEntry() != NULL; }

// What a dead holder can change about a start: a copy whose owner has died
// is gone, whether the start would join it or be refused because of it; and
// a lost copy is refused only while live users hold it. The other holders
// of a live owner's copy do not matter to a start.
void RepairBeforeStarting() {
  if (!HoldersInUse()) return;
  TakeBackDefinitionsHere();
  if (RecordInUse()) {
    HolderEntry *owner = CopyOwnerEntry();
    if (LostCopyEntry() != NULL || (owner != NULL && owner != State.OwnEntry && HolderProvenDead(owner)))
      SweepDeadHolders();
  }
  ClearLostCopyIfUnused();
}

// What an owner's end waits for: only live users hold it back.
void RepairBeforeRefusingEnd() {
  if (HoldersInUse()) SweepDeadHolders();
}

void CountIn(char letter, wchar_t *devicePath, bool madeCopy) {
  PushShare(TakeShare(madeCopy));
  memcpy(devicePath, kExposureDeviceName, sizeof kExposureDeviceName);
  State.LocalLetter = letter;
}

void Forget() {
  State.Role = None;
  State.LocalLetter = 0;
  State.MadeShadowCopy = false;
  ForgetShares();
}

// A joiner reads the copy through "0:" as its own namespace resolves it:
// through the owner's definition or another joiner's where it sees one,
// otherwise through a definition of its own to the copy's device path. A
// "0:" that names anything else here cannot be defined over, and would read
// the wrong volume: the join is refused, unless it names a copy that has
// ended. A copy whose owner left no device path (an older build) is joined
// unchecked.
Outcome ReachCopyHere(char letter) {
  wchar_t path[kDevicePathChars];
  if (!CopyDevicePath(path) || ReachesCopyAlready(path)) return Success();
  DWORD error = 0;
  ExposureLookup seen = LookUpExposureDevice(path, &error);
  if (seen == kExposureNamesOther) {
    TakeBackDeadMappings();
    seen = LookUpExposureDevice(path, &error);
  }
  switch (seen) {
    case kExposureNamesPath:
      // Only this process's account or LocalSystem can have defined what it
      // sees (its own logon session's names, or the global ones).
      ReadThroughSeenDefinition(path);
      return Success();
    case kExposureNamesOther:
      return Failure(VSSSHARE_E_DEVICE_FAILED, CauseOfMappingInWay());
    case kExposureUndefined:
      break;
  }
  // The path comes from shared memory that every account sharing the copy
  // can write: before this process points "0:" at it (for itself and for
  // every process that will see its definition) it must be a live copy of
  // the volume asked for. A claim whose device is gone is a dead copy's.
  switch (shadow_device::CheckCopyOf(path, letter, &error)) {
    case shadow_device::kVerified:
      break;
    case shadow_device::kDeviceGone:
      return Failure(VSSSHARE_E_COPY_LOST, VSSSHARE_CAUSE_COPY_LOST);
    case shadow_device::kNotVerified:
      return Failure(VSSSHARE_E_DEVICE_FAILED, VSSSHARE_CAUSE_COPY_UNVERIFIED);
  }
  error = DefineOwnDevice(path);
  return error == 0 ? Success() : Failure(VSSSHARE_E_DEVICE_FAILED, error);
}

// Makes the shadow copy and exposes it under "0:".
Outcome CreateAndExpose(char letter, wchar_t *devicePath) {
  wchar_t kernelPath[kDevicePathChars];
  DWORD cause = 0;
  if (BeginShadowCopy(letter, kernelPath, &cause) < 0)
    return Failure(VSSSHARE_E_SHADOW_COPY_FAILED, cause);
  if (HoldersInUse()) TakeBackClaims();
  if (State.SectionView != NULL) State.SectionView->DriveLetter = static_cast<uint8_t>(letter);
  NoteDefinition(kernelPath, kExposing, NULL);
  // A process that works alone and starts again replaces its own copy.
  bool replacing = State.Role == Owner && State.DeviceDefined;
  DWORD error = DefineWhereFree(kernelPath, replacing ? State.ExposedPath : NULL);
  if (error != 0) {
    DefinitionFailed(kExposing);
    // Nothing would ever end a copy that no role holds.
    DropShadowCopy();
    return Failure(VSSSHARE_E_DEVICE_FAILED, error);
  }
  KeepShadowCopy();
  // The copy it replaced has just ended: its mapping goes from under the new one.
  if (replacing) TakeBackDeadMappings();
  memcpy(State.ExposedPath, kernelPath, sizeof State.ExposedPath);
  State.DeviceDefined = 1;
  State.Role = Owner;
  ForgetShares();
  State.MadeShadowCopy = true;
  CountIn(letter, devicePath, true);
  return Success();
}

Outcome StartLocked(char letter, wchar_t *devicePath) {
  RepairBeforeStarting();
  if (RecordInUse()) {
    if (CopyInUseLost()) return Failure(VSSSHARE_E_COPY_LOST, VSSSHARE_CAUSE_COPY_LOST);
    if (State.SectionView->DriveLetter != static_cast<uint8_t>(letter))
      return Failure(VSSSHARE_E_OTHER_VOLUME_IN_USE, VSSSHARE_CAUSE_OTHER_VOLUME_IN_USE);
    Outcome reached = ReachCopyHere(letter);
    if (reached.Code != VSSSHARE_OK) return reached;
    State.Role = Joined;
    CountIn(letter, devicePath, false);
    return Success();
  }
  return CreateAndExpose(letter, devicePath);
}

// The owner's last end: remove its "0:", complete and release the copy.
// When both fail, the completion's failure is the one reported.
Outcome TearDown() {
  Outcome result = Success();
  if (State.DeviceDefined) {
    // Exactly its own: a "0:" that someone defined since (after removing
    // this one) is theirs and stays.
    DWORD error = RemoveExposureDeviceIfItNames(State.ExposedPath);
    if (error != 0) result = Failure(VSSSHARE_E_DEVICE_FAILED, error);
  }
  DWORD cause = 0;
  if (EndShadowCopy(&cause) < 0) result = Failure(VSSSHARE_E_COMPLETION_FAILED, cause);
  GiveShareBack(LatestShare(), true, kNoDefinition);
  Forget();
  // With the copy gone, no mapping that names a copy gone may come back
  // to the top of "0:" here.
  if (State.DeviceDefined) TakeBackDeadMappings();
  return result;
}

// A joined process gives its share back. When the copy it used ended with
// its owner, the end is carried out all the same and says so: what was read
// since came from a copy that is gone.
Outcome LeaveCopy() {
  bool lost = CopyInUseLost();
  ShareRun share = LatestShare();
  PopShare();
  bool leaves = State.Shares == 0 || (State.Shares == 1 && State.MadeShadowCopy);
  DWORD deviceError = 0;
  DefinitionFate fate = leaves && State.OwnDevice ? LeaveOwnDevice(&deviceError) : kNoDefinition;
  GiveShareBack(share, false, fate);
  if (State.Shares == 0)
    Forget();
  else if (leaves)
    State.Role = Owner;
  if (lost) {
    ClearLostCopyIfUnused();
    return Failure(VSSSHARE_E_COPY_LOST, VSSSHARE_CAUSE_COPY_LOST);
  }
  if (deviceError != 0) return Failure(VSSSHARE_E_DEVICE_FAILED, deviceError);
  return Success();
}

bool OthersUseCopy() { return State.SectionView != NULL && State.SectionView->UserCount > 1; }

// A copy made while the process had no record, or whose claim a start on an
// idle record took back, is not the one the record counts: its users there
// are not users of this copy, and its end leaves the record alone.
bool RecordCountsOwnCopy() {
  ShareRun share = CopyShare();
  if (!CountedInCurrentRecord(share)) return false;
  return share.Where != kShareThroughEntry || (State.OwnEntry != NULL && (State.OwnEntry->Flags & kMadeCopy) != 0);
}

Outcome EndLocked() {
  if (HoldersInUse()) TakeBackDefinitionsHere();
  switch (State.Role) {
    case Joined:
      return LeaveCopy();
    case Owner:
      if (RecordCountsOwnCopy()) {
        if (OthersUseCopy()) RepairBeforeRefusingEnd();
        if (OthersUseCopy()) return Failure(VSSSHARE_E_STILL_IN_USE, VSSSHARE_CAUSE_STILL_IN_USE);
      }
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
  // A share is given back in the record that counted it, also after a
  // VSS_Init under other names.
  RecordObjects current;
  bool former = EnterRecordOfLatestShare(&current);
  Outcome result = Lock();
  if (result.Code == VSSSHARE_OK) {
    result = EndLocked();
    Unlock();
  }
  if (former) LeaveRecordOfLatestShare(current);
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
