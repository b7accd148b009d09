// Who uses which copy: each use is a handle to the copy's use object, named
// after the device this process verified (platform.h, CopyUseKind).
#include "copy_users.h"

#include <string.h>

#include "../coordination/holders.h"
#include "../platform/platform.h"
#include "vssshare.h"

namespace {

// A use left open is a use to the kernel: the copy's owner would wait on
// it for as long as this process runs. A close that fails is tried once
// more; a handle that still cannot be closed is left, and counts as the
// use it is.
void Close(HANDLE *handle) {
  if (*handle != NULL && !CloseObject(*handle)) CloseObject(*handle);
  *handle = NULL;
}

}  // namespace

void UseOwnCopy() {
  Close(&State.OwnCopyUse);
  // Without it the process still has its copy; its end asks for the name
  // instead, and whoever holds that keeps the copy, as a user would.
  DWORD error = 0;
  State.OwnCopyUse = HoldCopyUse(kCopyUse, State.ExposedPath, OwnAccount(), &error);
}

bool OthersUseOwnCopy() {
  return CopyUsedElsewhere(kCopyUse, State.OwnCopyUse, State.ExposedPath) ||
         CopyUsedElsewhere(kCopyRead, State.OwnCopyRead, State.ExposedPath);
}

void ReadOwnCopyThroughAnother() {
  if (State.OwnCopyRead != NULL) return;
  // Without it, a LocalSystem joiner could take away the definition this
  // process reads: not a failure of the start, which reads its copy now.
  DWORD error = 0;
  State.OwnCopyRead = HoldCopyUse(kCopyRead, State.ExposedPath, OwnAccount(), &error);
}

void StopReadingOwnCopyThroughAnother() { Close(&State.OwnCopyRead); }

void LetGoOfOwnCopy() {
  Close(&State.OwnCopyRead);
  Close(&State.OwnCopyUse);
}

DWORD UseJoinedCopy(const wchar_t *path, bool borrowed) {
  // A share of the copy this process made is a use of it already: a
  // second handle would count it as another user of its own copy.
  if (State.MadeShadowCopy && SameDevicePath(State.ExposedPath, path)) return 0;
  // One copy read under "0:" at a time: a process that still holds shares
  // of another copy it joined (counted under the names it used before a
  // VSS_Init) uses that one until it has given them back.
  bool held = State.JoinedCopyUse != NULL || State.JoinedCopyRead != NULL;
  if (held && !SameDevicePath(State.JoinedPath, path)) return VSSSHARE_CAUSE_COPY_STILL_EXISTS;
  memcpy(State.JoinedPath, path, sizeof State.JoinedPath);
  // One event says both that it uses the copy and how: a reader through a
  // definition it did not make holds the copy's read, any other user its
  // use. Its owner asks about both.
  DWORD error = 0;
  if (borrowed && State.JoinedCopyUse == NULL) {
    if (State.JoinedCopyRead == NULL) State.JoinedCopyRead = HoldCopyUse(kCopyRead, path, OwnAccount(), &error);
    return State.JoinedCopyRead != NULL ? 0 : error;
  }
  if (State.JoinedCopyUse == NULL) State.JoinedCopyUse = HoldCopyUse(kCopyUse, path, OwnAccount(), &error);
  return State.JoinedCopyUse != NULL ? 0 : error;
}

void LetGoOfJoinedCopy() {
  Close(&State.JoinedCopyRead);
  Close(&State.JoinedCopyUse);
  if (!State.JoinDefined) return;
  State.JoinDefined = false;
  // A user's definition lives in its own logon session's names, where any
  // later start of that session takes it back once the copy has ended; a
  // LocalSystem process's is global, which no user may remove.
  if (!IsLocalSystem()) return;
  if (!CopyUsedElsewhere(kCopyRead, NULL, State.JoinedPath)) RemoveExposureDeviceIfItNames(State.JoinedPath);
}
