// The shadow copy's life in snaprun: start or join, keep for others, end.
//
// Every failure line gives the library's cause as GetLastError() has it
// right after the call: "<what happened> (<cause>)", and "; <what to do>"
// where one thing helps.
#include "session.h"
#include <windows.h>
#include "device_refusal.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "messages.h"
#include "service_errors.h"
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

// "4.2 s"
Line &AddSeconds(Line &line, DWORD milliseconds) {
  line.AddNumber(static_cast<long>(milliseconds / 1000)).Add(L'.');
  return line.AddNumber(static_cast<long>(milliseconds % 1000 / 100)).Add(L" s");
}

// " (<cause>)", then "; <remedy>": the cause's own remedy, else `otherwise`
// (none when null).
Line &AddCauseAndRemedy(Line &line, DWORD cause, const wchar_t *otherwise) {
  line.Add(L" (").AddCause(cause).Add(L')');
  const wchar_t *remedy = RemedyFor(cause);
  if (remedy == NULL) remedy = otherwise;
  if (remedy != NULL) line.Add(L"; ").Add(remedy);
  return line;
}

bool IsFailingHresult(DWORD cause) { return (cause & 0x80000000UL) != 0; }

int ReportShadowCopyFailure(char letter, DWORD cause) {
  Line line;
  if (IsFailingHresult(cause)) {
    line.Add(L"the shadow copy service did not make a shadow copy of ").AddDrive(letter);
    AddCauseAndRemedy(line, cause, NULL);
  } else if (cause == VSSSHARE_CAUSE_UNSUPPORTED_EDITION) {
    // The library drives the service only on the edition whose interfaces
    // it knows; nothing was asked of the service.
    line.Add(L"cannot make a shadow copy of ").AddDrive(letter).Add(L" on this edition of Windows");
    line.Add(L" (").AddCause(cause).Add(L"); snaprun needs 32-bit Windows XP");
  } else {
    // A Win32 error from the edition check itself.
    line.Add(L"cannot tell whether this edition of Windows can make a shadow copy of ").AddDrive(letter);
    AddCauseAndRemedy(line, cause, NULL);
  }
  PrintError(line);
  return kExitShadowCopy;
}

int ReportStartFailure(const VssShare &library, int32_t result, DWORD cause, char letter, int mode) {
  Line line;
  switch (result) {
    case VSSSHARE_E_OTHER_VOLUME_IN_USE: {
      // The refusal says all there is to say; its cause is a fixed code.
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
    case VSSSHARE_E_SHADOW_COPY_FAILED:
      return ReportShadowCopyFailure(letter, cause);
    case VSSSHARE_E_DEVICE_FAILED:
      return ReportDeviceRefusal(cause, letter, mode);
    case VSSSHARE_E_LOCK_FAILED:
      line.Add(L"could not take the lock shared with the other users of the shadow copy");
      AddCauseAndRemedy(line, cause, L"try again");
      PrintError(line);
      return kExitLock;
    case VSSSHARE_E_COPY_LOST: {
      InUse use = CurrentUse(library);
      line.Add(L"the shadow copy of ").AddDrive(use.Letter != 0 ? use.Letter : letter);
      line.Add(L" in use ended with the process that made it");
      AddCauseAndRemedy(line, cause, L"try again once the programs still using it have ended");
      PrintError(line);
      return kExitCopyLost;
    }
    default:
      // A result this snaprun does not know, from another vssshare.dll.
      line.Add(L"vssshare.dll did not start a shadow copy of ").AddDrive(letter);
      line.Add(L" and gave the unknown result ").AddNumber(result);
      AddCauseAndRemedy(line, cause, NULL);
      PrintError(line);
      return kExitShadowCopy;
  }
}

// ---- --timeout ----
//
// The start runs on the main thread, where the library was loaded and COM
// set up for it; a watch thread waits for it to return, for the time given,
// and for an interrupt. When the time runs out first, or an interrupt comes,
// the watch ends the process with TerminateProcess and never unloads the
// library or lets the process exit normally: the main thread is inside the
// start, holding the coordination mutex half-way through it (perhaps in the
// middle of a call into the service), and the library's detach at exit would
// wait on that same mutex and tear down a copy that is still being made,
// under the loader lock, with the service call still in flight. Ending the
// process instead leaves the mutex abandoned, which the next start of any
// process takes as the sign to repair what this one left, and the service
// drops a requester whose process has gone.

enum WatchState : LONG { kStarting = 0, kStartReturned = 1, kGivenUp = 2 };

struct StartWatch {
  HANDLE Returned;  // set once the start has returned
  DWORD Seconds;
  char Letter;
  bool Makes;       // no copy was in use: it waits for the copy to be made
  volatile LONG State;
};

DWORD WINAPI WatchStart(void *parameter) {
  StartWatch *watch = static_cast<StartWatch *>(parameter);
  HANDLE waits[2] = {watch->Returned, InterruptEvent()};
  DWORD count = waits[1] != NULL ? 2 : 1;
  DWORD waited = WaitForMultipleObjects(count, waits, FALSE, watch->Seconds * 1000);
  if (waited == WAIT_OBJECT_0) return 0;
  // The start may return at this very moment: whichever side changes the
  // state first decides.
  if (InterlockedCompareExchange(&watch->State, kGivenUp, kStarting) != kStarting) return 0;
  Line line;
  int exitCode;
  if (waited == WAIT_OBJECT_0 + 1) {
    line.Add(L"interrupted while waiting for the shadow copy of ").AddDrive(watch->Letter);
    line.Add(L"; the command was not started");
    exitCode = kExitInterrupted;
  } else {
    line.Add(L"gave up after ").AddUnsigned(watch->Seconds).Add(L" s (--timeout) ");
    if (watch->Makes) {
      line.Add(L"waiting for the writers and the shadow copy service to make a shadow copy of ");
      line.AddDrive(watch->Letter);
    } else {
      line.Add(L"waiting to join the shadow copy of ").AddDrive(watch->Letter);
      line.Add(L" in use, while another process held the lock shared with its users");
    }
    line.Add(L"; the command was not started; try again later or allow more time");
    exitCode = kExitTimeout;
  }
  PrintError(line);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
  return 0;
}

// library.Start, under the watch when there is a timeout.
int32_t WatchedStart(const VssShare &library, char letter, bool makes, DWORD timeoutSeconds, wchar_t *device,
                     DWORD *cause) {
  StartWatch watch = {NULL, timeoutSeconds, letter, makes, kStarting};
  HANDLE thread = NULL;
  if (timeoutSeconds != 0) {
    watch.Returned = CreateEventW(NULL, TRUE, FALSE, NULL);
    if (watch.Returned != NULL) thread = CreateThread(NULL, 64 * 1024, WatchStart, &watch, 0, NULL);
    if (thread == NULL) {
      Line line;
      line.Add(L"warning: cannot watch the start for --timeout (").AddSystemMessage(GetLastError());
      PrintError(line.Add(L"); waiting for it without a limit"));
    }
  }
  int32_t result = library.Start(letter, device);
  // At once: any later call may change it.
  *cause = GetLastError();
  if (thread != NULL) {
    // The watch has given up and is ending the process: nothing may follow.
    if (InterlockedCompareExchange(&watch.State, kStartReturned, kStarting) != kStarting) Sleep(INFINITE);
    SetEvent(watch.Returned);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  if (watch.Returned != NULL) CloseHandle(watch.Returned);
  return result;
}

}  // namespace

int StartShadowCopy(const VssShare &library, char letter, int mode, DWORD timeoutSeconds, wchar_t *root) {
  bool join = mode == VSSSHARE_MODE_OPEN_GLOBAL;
  InUse before = CurrentUse(library);
  if (join && before.Count == 0) {
    // Without this check a join that finds nothing would quietly make a
    // shadow copy of its own, outside the sharing the user asked for.
    PrintError(L"--join found no shadow copy in use to join; start the program that makes "
               L"it first, or run snaprun without --join to make one");
    return kExitNothingToJoin;
  }
  // Making a copy is what takes long; joining one, or being refused for
  // another drive, is quick.
  bool makes = before.Count == 0;
  if (makes) {
    Line line;
    line.Add(L"making a shadow copy of ").AddDrive(letter);
    PrintProgress(line.Add(L"; this can take a minute while writers freeze"));
  }
  DWORD startedAt = GetTickCount();
  wchar_t device[VSSSHARE_DEVICE_PATH_CHARS] = {0};
  DWORD cause = 0;
  int32_t result = WatchedStart(library, letter, makes, timeoutSeconds, device, &cause);
  DWORD took = GetTickCount() - startedAt;
  if (result != VSSSHARE_OK) return ReportStartFailure(library, result, cause, letter, mode);
  lstrcpyW(root, device);
  lstrcatW(root, L"\\");

  // Another process may have made or ended the copy between the two looks
  // at it. A start that found no copy but then waited for another maker
  // joined; "ready" is true of both. A lone user after the start made it.
  InUse after = CurrentUse(library);
  Line line;
  if (makes || after.Count <= 1) {
    line.Add(L"the shadow copy of ").AddDrive(letter).Add(L" is ready after ");
    AddSeconds(line, took);
  } else {
    line.Add(L"joined the shadow copy of ").AddDrive(letter).Add(L" in use, now used by ");
    AddProcesses(line, after.Count);
  }
  PrintProgress(line);
  return 0;
}

int EndShadowCopy(const VssShare &library, char letter, Line *problem) {
  bool announced = false;
  for (;;) {
    int32_t result = library.End();
    DWORD cause = GetLastError();
    switch (result) {
      case VSSSHARE_E_STILL_IN_USE:
        break;
      case VSSSHARE_E_LOCK_FAILED:
        problem->Add(L"could not take the lock shared with the other users of the shadow copy to "
                     L"end it (");
        problem->AddCause(cause).Add(L"); it ends as snaprun exits");
        return kExitLock;
      case VSSSHARE_E_COMPLETION_FAILED:
        // The copy is gone all the same; the command's result still stands.
        problem->Add(L"warning: the shadow copy service did not accept the end of the backup (");
        problem->AddCause(cause).Add(L"); the shadow copy was ended all the same");
        return 0;
      case VSSSHARE_E_DEVICE_FAILED:
        problem->Add(L"warning: the device name 0: could not be removed (");
        problem->AddCause(cause).Add(L"); the shadow copy was ended all the same");
        return 0;
      case VSSSHARE_E_COPY_LOST:
        // The end was carried out, but the command may have read from a
        // copy that was no longer there: its success cannot be trusted.
        problem->Add(L"the shadow copy of ").AddDrive(letter);
        problem->Add(L" ended with the process that made it while snaprun used it (");
        problem->AddCause(cause).Add(L"); what the command read through 0:\\ may be incomplete");
        return kExitCopyLost;
      default:
        return 0;
    }
    // The copy lives only as long as this process: leaving now would take
    // it away from the others in the middle of their work.
    if (!announced && !Interrupted()) {
      Line line;
      line.Add(L"the command has finished; keeping the shadow copy of ").AddDrive(letter);
      line.Add(L" for the ");
      AddProcesses(line, CurrentUse(library).Count - 1).Add(L" still using it (Ctrl+C ends it at once)");
      PrintProgress(line);
      announced = true;
    }
    if (WaitForInterrupt(kRetryEndMs)) {
      problem->Add(L"interrupted while other processes still use the shadow copy of ").AddDrive(letter);
      problem->Add(L"; it ends now");
      return kExitInterrupted;
    }
  }
}
