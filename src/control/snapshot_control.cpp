// VSS_Start, VSS_Status and VSS_End.
#include "../coordination/process_state.h"
#include "outcome.h"
#include "copy_users.h"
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

// The role follows the latest share: the owner's while the process holds
// one share of the copy it made and that one is its latest, a joined
// process's while it holds any other (a second share of its own copy among
// them), none without shares.
void SettleRole() {
  ShareRun latest = LatestShare();
  if (State.Shares == 0)
    State.Role = None;
  else if (latest.Own != 0 && SharesOf(true) == 1)
    State.Role = Owner;
  else
    State.Role = Joined;
}

// `own`: a share of the copy this process made (`madeCopy`: the one it has
// just made).
void CountIn(char letter, wchar_t *devicePath, bool madeCopy, bool own) {
  PushShare(TakeShare(madeCopy), own);
  memcpy(devicePath, kExposureDeviceName, sizeof kExposureDeviceName);
  State.LocalLetter = letter;
  SettleRole();
}

void Forget() {
  State.Role = None;
  State.LocalLetter = 0;
  State.MadeShadowCopy = false;
  ForgetShares();
}

// The copy in use is the one this process made, counted in this record.
bool MadeCopyInUse() { return State.MadeShadowCopy && CountedInCurrentRecord(CopyShare()); }

// What a start finds in use. Whatever the record and the entries say is a
// proposal; the kernel says whether the copy they name still exists.
enum CopyInUse {
  kIdle,         // no copy in use: this start makes one
  kOwnCopy,      // the copy this process made
  kLiveCopy,     // another process's claim gives a device path, and that device exists
  kUnclaimed,    // counted, but no entry claims it (an older build made it, or the claim was erased)
  kEnded,        // the copy has ended: its claim's device is gone, or its owner died while others used it
  kUnreachable,  // a claim whose device cannot be told to exist
};

// A claim whose device is gone names a copy that has ended: when its owner
// has died, what the dead held is taken back and the start looks again.
CopyInUse LookAtCopyInUse(wchar_t path[kDevicePathChars]) {
  for (int look = 0;; ++look) {
    // This process's own memory first: a count that says idle may have
    // been written by anyone, and a new copy would end the one its joiners
    // read.
    if (MadeCopyInUse()) return kOwnCopy;
    if (!RecordInUse()) return kIdle;
    if (CopyDevicePath(path)) {
      DWORD error = 0;
      switch (shadow_device::Probe(path, &error)) {
        case shadow_device::kExists:
          return kLiveCopy;
        case shadow_device::kUnknown:
          return kUnreachable;
        case shadow_device::kGone:
          break;
      }
    } else if (!CopyInUseLost()) {
      return kUnclaimed;
    }
    if (look == 1 || !HoldersInUse()) return kEnded;
    SweepDeadHolders();
    ClearLostCopyIfUnused();
  }
}

// How a start reaches a copy under "0:" as its own namespace resolves it.
enum Reach {
  kSeesCopy,     // "0:" names the copy here already, through a definition someone made
  kMustDefine,   // nothing that stands in the way: a definition of its own is to be made
};

// A start reads the copy through "0:" as its namespace resolves it: through
// the owner's definition or another joiner's where it sees one, otherwise
// through a definition of its own to the copy's device path. A "0:" that
// names anything else here is never defined over, and would read the wrong
// volume: the start is refused, unless what it names is a copy that has
// ended, which it takes back or, where it may not, covers with a definition
// in its own namespace.
Outcome LookUpCopyHere(char letter, const wchar_t *path, Reach *reach) {
  DWORD error = 0;
  ExposureLookup seen = LookUpExposureDevice(path, &error);
  if (seen == kExposureNamesOther) {
    TakeBackDeadMappings();
    seen = LookUpExposureDevice(path, &error);
  }
  if (seen == kExposureNamesPath) {
    // Only this process's account or LocalSystem can have defined what it
    // sees (its own logon session's names, or the global ones).
    *reach = kSeesCopy;
    return Success();
  }
  if (seen == kExposureNamesOther) {
    DWORD cause = CauseOfMappingInWay();
    if (cause != ERROR_ACCESS_DENIED) return Failure(VSSSHARE_E_DEVICE_FAILED, cause);
  }
  // The path comes from shared memory that every account sharing the copy
  // can write: before this process points "0:" at it (for itself and for
  // every process that will see its definition) it must be a live copy of
  // the volume asked for.
  switch (shadow_device::CheckCopyOf(path, letter, &error)) {
    case shadow_device::kVerified:
      break;
    case shadow_device::kDeviceGone:
      return Failure(VSSSHARE_E_COPY_LOST, VSSSHARE_CAUSE_COPY_LOST);
    case shadow_device::kNotVerified:
      return Failure(VSSSHARE_E_DEVICE_FAILED, VSSSHARE_CAUSE_COPY_UNVERIFIED);
  }
  *reach = kMustDefine;
  return Success();
}

// Defines "0:" to the copy where LookUpCopyHere found it must.
Outcome DefineCopyHere(const wchar_t *path) {
  DWORD error = DefineWhereFree(path, NULL);
  if (error != 0) return Failure(VSSSHARE_E_DEVICE_FAILED, error);
  State.DeviceDefined = 1;
  return Success();
}

// A copy that the record counts but no entry claims (an older build's, whose
// owner defined "0:" to it, or one whose claim someone erased): the join
// holds only where "0:", as this process resolves it, names a live shadow
// copy of the volume asked for, checked as a path from an entry would be.
Outcome ReachUnclaimedCopy(char letter, wchar_t path[kDevicePathChars]) {
  for (int look = 0; look < 2; ++look) {
    wchar_t mappings[kMostMappings][kDevicePathChars];
    DWORD error = 0;
    if (ReadExposureMappings(mappings, &error) == 0)
      return Failure(VSSSHARE_E_DEVICE_FAILED, error == ERROR_FILE_NOT_FOUND ? VSSSHARE_CAUSE_COPY_UNVERIFIED : error);
    if (!shadow_device::IsShadowCopyPath(mappings[0]))
      return Failure(VSSSHARE_E_DEVICE_FAILED, VSSSHARE_CAUSE_DEVICE_IN_USE);
    switch (shadow_device::CheckCopyOf(mappings[0], letter, &error)) {
      case shadow_device::kVerified:
        memcpy(path, mappings[0], sizeof mappings[0]);
        return Success();
      case shadow_device::kDeviceGone:
        TakeBackDeadMappings();
        break;
      case shadow_device::kNotVerified:
        return Failure(VSSSHARE_E_DEVICE_FAILED, VSSSHARE_CAUSE_COPY_UNVERIFIED);
    }
  }
  return Failure(VSSSHARE_E_DEVICE_FAILED, VSSSHARE_CAUSE_COPY_UNVERIFIED);
}

// A process that works alone (its copy counted in no record, so nobody can
// share it) and starts again replaces its own copy.
bool ReplacesOwnCopy() {
  return State.Role == Owner && State.MadeShadowCopy && State.DeviceDefined && CopyShare().Where == kShareAlone;
}

// A start that would make a copy while this process still holds one it made
// earlier: making the new one ends the earlier one, which nobody else may
// be using. One counted in a record other than the current one (a VSS_Init
// under other names since) is not replaced at all: its shares are counted
// there, and its end settles that record.
Outcome MayMakeAnotherCopy() {
  if (!State.MadeShadowCopy) return Success();
  if (OthersUseOwnCopy()) return Failure(VSSSHARE_E_STILL_IN_USE, VSSSHARE_CAUSE_STILL_IN_USE);
  if (!ReplacesOwnCopy()) return Failure(VSSSHARE_E_DEVICE_FAILED, VSSSHARE_CAUSE_COPY_STILL_EXISTS);
  return Success();
}

// Makes the shadow copy and exposes it under "0:". What is in the way of
// "0:" is known before the service is asked for anything: no writer is
// frozen for a copy that could not be exposed.
Outcome CreateAndExpose(char letter, wchar_t *devicePath) {
  Outcome allowed = MayMakeAnotherCopy();
  if (allowed.Code != VSSSHARE_OK) return allowed;
  const wchar_t *replaced = ReplacesOwnCopy() ? State.ExposedPath : NULL;
  DWORD error = ExposureInTheWay(replaced);
  if (error != 0) return Failure(VSSSHARE_E_DEVICE_FAILED, error);
  wchar_t kernelPath[kDevicePathChars];
  DWORD cause = 0;
  if (BeginShadowCopy(letter, kernelPath, &cause) < 0)
    return Failure(VSSSHARE_E_SHADOW_COPY_FAILED, cause);
  // Claims of holders that have ended go first, and the mark of a lost copy
  // nobody uses: at most one entry claims the copy in use.
  if (HoldersInUse()) {
    SweepDeadHolders();
    ClearLostCopyIfUnused();
  }
  if (State.SectionView != NULL) State.SectionView->DriveLetter = static_cast<uint8_t>(letter);
  // Looked at again: an operator may have defined it meanwhile.
  error = DefineWhereFree(kernelPath, replaced);
  if (error != 0) {
    // Nothing would ever end a copy that no role holds.
    DropShadowCopy();
    return Failure(VSSSHARE_E_DEVICE_FAILED, error);
  }
  KeepShadowCopy();
  // The copy it replaced has just ended: this process's own mapping of it
  // goes from under the new one, where it still is. Looked at first, as
  // every removal is: where the system ignores the exact match, removing a
  // mapping that an operator took out already would remove the new one.
  if (replaced != NULL) RemoveExposureDeviceIfItNames(replaced);
  memcpy(State.ExposedPath, kernelPath, sizeof State.ExposedPath);
  State.DeviceDefined = 1;
  // The replaced copy's shares go with it; shares of a copy this process
  // joined, counted in the record it used before a VSS_Init under other
  // names, stay to be given back there.
  if (replaced != NULL) ForgetShares();
  State.MadeShadowCopy = true;
  UseOwnCopy();
  CountIn(letter, devicePath, true, true);
  return Success();
}

// The process already uses a copy it joined: a start that fails lets go
// only of what it took itself.
bool UsesJoinedCopy() { return State.JoinedCopyUse != NULL || State.JoinedCopyRead != NULL; }

// Joins the copy at `path`, which the start has looked up (`reach`): its use
// is held before anything else, then "0:" is defined where it must be.
Outcome JoinCopy(char letter, const wchar_t *path, Reach reach, wchar_t *devicePath) {
  bool before = UsesJoinedCopy();
  // A claim of this process's own copy (written in by hand) is a share of it.
  bool own = State.MadeShadowCopy && SameDevicePath(State.ExposedPath, path);
  DWORD error = UseJoinedCopy(path, reach == kSeesCopy);
  Outcome joined = error == 0 ? Success() : Failure(VSSSHARE_E_DEVICE_FAILED, error);
  if (joined.Code == VSSSHARE_OK && reach == kMustDefine) {
    joined = DefineCopyHere(path);
    if (joined.Code == VSSSHARE_OK && !own) State.JoinDefined = true;
  }
  if (joined.Code != VSSSHARE_OK) {
    if (!before && !own) LetGoOfJoinedCopy();
    return joined;
  }
  CountIn(letter, devicePath, false, own);
  return Success();
}

// The record's letter is shared memory that anyone can write. A copy whose
// device the kernel shows to be a copy of the volume asked for is that
// volume's, whatever the letter says; one that is not, beside a letter of
// another volume, is another volume's copy.
bool CopyOfOtherVolume(char letter, const wchar_t *path) {
  if (State.SectionView->DriveLetter == static_cast<uint8_t>(letter)) return false;
  DWORD error = 0;
  return path == NULL || shadow_device::CheckCopyOf(path, letter, &error) != shadow_device::kVerified;
}

Outcome StartOnce(char letter, wchar_t *devicePath, bool *joining) {
  wchar_t path[kDevicePathChars];
  CopyInUse found = LookAtCopyInUse(path);
  *joining = found != kIdle && found != kOwnCopy;
  Reach reach = kSeesCopy;
  switch (found) {
    case kIdle:
      return CreateAndExpose(letter, devicePath);
    case kEnded:
      return Failure(VSSSHARE_E_COPY_LOST, VSSSHARE_CAUSE_COPY_LOST);
    case kOwnCopy: {
      // What this process made is a copy of the volume it made it of.
      if (State.LocalLetter != letter)
        return Failure(VSSSHARE_E_OTHER_VOLUME_IN_USE, VSSSHARE_CAUSE_OTHER_VOLUME_IN_USE);
      // Its own "0:" may have been removed or covered since (an operator's
      // doing): a start returns 0 only with the copy under "0:", so it
      // looks as a joiner of its copy does, and defines it again where it
      // sees nothing.
      Outcome reached = LookUpCopyHere(letter, State.ExposedPath, &reach);
      if (reached.Code == VSSSHARE_OK && reach == kMustDefine) reached = DefineCopyHere(State.ExposedPath);
      if (reached.Code != VSSSHARE_OK) return reached;
      if (reach == kSeesCopy) ReadOwnCopyThroughAnother();
      CountIn(letter, devicePath, false, true);
      return Success();
    }
    case kLiveCopy: {
      if (CopyOfOtherVolume(letter, path))
        return Failure(VSSSHARE_E_OTHER_VOLUME_IN_USE, VSSSHARE_CAUSE_OTHER_VOLUME_IN_USE);
      Outcome reached = LookUpCopyHere(letter, path, &reach);
      if (reached.Code != VSSSHARE_OK) return reached;
      return JoinCopy(letter, path, reach, devicePath);
    }
    case kUnclaimed: {
      Outcome reached = ReachUnclaimedCopy(letter, path);
      if (reached.Code != VSSSHARE_OK)
        return State.SectionView->DriveLetter != static_cast<uint8_t>(letter)
                   ? Failure(VSSSHARE_E_OTHER_VOLUME_IN_USE, VSSSHARE_CAUSE_OTHER_VOLUME_IN_USE)
                   : reached;
      return JoinCopy(letter, path, kSeesCopy, devicePath);
    }
    default:
      if (CopyOfOtherVolume(letter, NULL))
        return Failure(VSSSHARE_E_OTHER_VOLUME_IN_USE, VSSSHARE_CAUSE_OTHER_VOLUME_IN_USE);
      return Failure(VSSSHARE_E_DEVICE_FAILED, VSSSHARE_CAUSE_COPY_UNVERIFIED);
  }
}

// What this process knows of itself goes back where anyone may have written
// over it: its entry (a claim, its device path, its shares), a slot for
// shares it counted without one, and, for the copy it made, that copy's
// volume in the record.
void RestoreWhatItKnows() {
  if (!HoldersInUse()) return;
  ClaimSlotForShares();
  RestoreOwnEntry();
  if (MadeCopyInUse() && State.SectionView->DriveLetter != static_cast<uint8_t>(State.LocalLetter))
    State.SectionView->DriveLetter = static_cast<uint8_t>(State.LocalLetter);
}

Outcome StartLocked(char letter, wchar_t *devicePath) {
  RestoreWhatItKnows();
  bool joining = false;
  Outcome result = StartOnce(letter, devicePath, &joining);
  // A join refused over what an entry claims may rest on an entry that
  // nobody holds any more (a dead process's, or one written in by hand):
  // what nobody holds goes, and the start decides again, once.
  bool refusedJoin = joining && (result.Code == VSSSHARE_E_DEVICE_FAILED || result.Code == VSSSHARE_E_COPY_LOST ||
                                 result.Code == VSSSHARE_E_OTHER_VOLUME_IN_USE);
  if (refusedJoin && HoldersInUse() && SweepDeadHolders()) {
    ClearLostCopyIfUnused();
    result = StartOnce(letter, devicePath, &joining);
  }
  return result;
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
  ShareRun share = LatestShare();
  bool counted = CountedInCurrentRecord(share);
  GiveShareBack(share, true);
  PopShare();
  LetGoOfOwnCopy();
  State.MadeShadowCopy = false;
  // Shares of a copy it joined under other names stay: it is their user.
  if (State.Shares == 0)
    Forget();
  else
    SettleRole();
  // The kernel has said that nobody else used the copy: what the record
  // still counts for it is nobody's.
  if (counted && HoldersInUse()) SettleEndedCopy();
  // With the copy gone, the definitions joiners made of it name a device
  // that no longer exists: each one this process sees goes.
  TakeBackDeadMappings();
  return result;
}

// The copy a joined process used ended with its owner: the lost copy's mark
// says so, and the kernel, whose device for that copy is gone.
bool JoinedCopyLost() {
  if (!CopyInUseLost() || MadeCopyInUse()) return false;
  DWORD error = 0;
  return shadow_device::Probe(State.JoinedPath, &error) == shadow_device::kGone;
}

// A joined process gives its share back; with its last share of the copy
// it joined it lets go of that copy's use. When the copy it used ended with
// its owner, the end is carried out all the same and says so: what was read
// since came from a copy that is gone.
Outcome LeaveCopy() {
  bool lost = JoinedCopyLost();
  ShareRun share = LatestShare();
  PopShare();
  GiveShareBack(share, false);
  if (share.Own == 0 && SharesOf(false) == 0) LetGoOfJoinedCopy();
  if (share.Own != 0 && SharesOf(true) == 1) StopReadingOwnCopyThroughAnother();
  if (State.Shares == 0)
    Forget();
  else
    SettleRole();
  if (!lost) return Success();
  ClearLostCopyIfUnused();
  TakeBackDeadMappings();
  return Failure(VSSSHARE_E_COPY_LOST, VSSSHARE_CAUSE_COPY_LOST);
}

Outcome EndLocked() {
  RestoreWhatItKnows();
  switch (State.Role) {
    case Joined: {
      Outcome left = LeaveCopy();
      // Mappings of copies that have ended in the global namespace, which
      // only LocalSystem may remove (one whose maker was killed): a
      // service's every end takes them back.
      if (IsLocalSystem()) TakeBackDeadMappings();
      return left;
    }
    case Owner:
      // The shares of holders that have ended leave the count, which
      // VSS_Status reports; the decision is the kernel's, about this copy
      // alone: whoever holds its use, with a slot or without one, and
      // nobody else, whatever the count and the entries say.
      if (HoldersInUse() && State.SectionView->UserCount > 1) SweepDeadHolders();
      if (OthersUseOwnCopy()) return Failure(VSSSHARE_E_STILL_IN_USE, VSSSHARE_CAUSE_STILL_IN_USE);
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
