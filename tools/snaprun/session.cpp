// The shadow copy's life in snaprun: start or join, keep for others, end.
#include "session.h"
#include <windows.h>
#include "exit_codes.h"
#include "interrupt.h"
#include "messages.h"
#include "vssshare.h"

namespace {

// How often an owner whose command has finished asks again whether it is
// the last user of its shadow copy.
const DWORD kRetryEndMs = 500;

struct InUse {
  char Letter;
  int32_t Count;
};

InUse CurrentUse(const VssShare &library) {
  InUse use = {0, 0};
  library.Status(&use.Letter, &use.Count);
  return use;
}

Line &AddProcesses(Line &line, int32_t count) {
  return line.AddNumber(count).Add(count == 1 ? L" process" : L" processes");
}

int ReportStartFailure(const VssShare &library, int32_t result, char letter) {
  Line line;
  switch (result) {
    case VSSSHARE_E_OTHER_VOLUME_IN_USE: {
      InUse use = CurrentUse(library);
      Line other;
      if (use.Letter != 0)
        other.AddDrive(use.Letter);
      else
        other.Add(L"another drive");
      line.Add(L"a shadow copy of ").Add(other.Text()).Add(L" is in use (");
      AddProcesses(line, use.Count).Add(L"), so ").AddDrive(letter);
      line.Add(L" cannot be shadow-copied now; wait until they finish, or use ");
      line.Add(other.Text()).Add(L" instead");
      PrintError(line);
      return kExitOtherVolume;
    }
    case VSSSHARE_E_DEVICE_FAILED:
      PrintError(L"the device name 0: is in use or could not be defined; end the program "
                 L"that defined 0: and try again");
      return kExitDevice;
    case VSSSHARE_E_LOCK_FAILED:
      PrintError(L"could not take the lock shared with the other users of the shadow copy; "
                 L"try again");
      return kExitLock;
    default:
      line.Add(L"the shadow copy service did not make a shadow copy of ").AddDrive(letter);
      line.Add(L"; run snaprun as an administrator, and check that the Volume Shadow Copy ");
      line.Add(L"service is running and that ").AddDrive(letter).Add(L" is a local NTFS volume");
      PrintError(line);
      return kExitShadowCopy;
  }
}

}  // namespace

int StartShadowCopy(const VssShare &library, char letter, bool join, wchar_t *root) {
  if (join && CurrentUse(library).Count == 0) {
    // Without this check a join that finds nothing would quietly make a
    // shadow copy of its own, outside the sharing the user asked for.
    PrintError(L"--join found no shadow copy in use to join; start the program that makes "
               L"it first, or run snaprun without --join to make one");
    return kExitNothingToJoin;
  }
  wchar_t device[VSSSHARE_DEVICE_PATH_CHARS] = {0};
  int32_t result = library.Start(letter, device);
  if (result != VSSSHARE_OK) return ReportStartFailure(library, result, letter);
  lstrcpyW(root, device);
  lstrcatW(root, L"\\");
  return 0;
}

int EndShadowCopy(const VssShare &library, char letter) {
  bool announced = false;
  for (;;) {
    int32_t result = library.End();
    if (result != VSSSHARE_E_STILL_IN_USE) {
      switch (result) {
        case VSSSHARE_E_LOCK_FAILED:
          PrintError(L"could not take the lock shared with the other users of the shadow copy "
                     L"to end it; it ends as snaprun exits");
          return kExitLock;
        case VSSSHARE_E_COMPLETION_FAILED:
          // The copy is gone all the same; the command's result still stands.
          PrintError(L"warning: the shadow copy service did not accept the end of the backup; "
                     L"the shadow copy was ended all the same");
          return 0;
        case VSSSHARE_E_DEVICE_FAILED:
          PrintError(L"warning: the device name 0: could not be removed; the shadow copy was "
                     L"ended all the same");
          return 0;
        default:
          return 0;
      }
    }
    // The copy lives only as long as this process: leaving now would take
    // it away from the others in the middle of their work.
    if (!announced && !Interrupted()) {
      Line line;
      line.Add(L"the command has finished; keeping the shadow copy of ").AddDrive(letter);
      line.Add(L" for the ");
      AddProcesses(line, CurrentUse(library).Count - 1).Add(L" still using it (Ctrl+C ends it at once)");
      PrintError(line);
      announced = true;
    }
    if (WaitForInterrupt(kRetryEndMs)) {
      Line line;
      line.Add(L"interrupted while other processes still use the shadow copy of ").AddDrive(letter);
      PrintError(line.Add(L"; it ends now"));
      return kExitInterrupted;
    }
  }
}

void PrintStatus(const VssShare &library) {
  InUse use = CurrentUse(library);
  Line line;
  if (use.Count == 0 || use.Letter == 0)
    line.Add(L"no shadow copy in use");
  else
    AddProcesses(line.AddDrive(use.Letter).Add(L' '), use.Count);
  PrintOut(line.Text());
}
