// Ctrl+C, Ctrl+Break, console close, logoff and shutdown.
#include "interrupt.h"

namespace {

HANDLE interruptEvent = NULL;
HANDLE cleanedUpEvent = NULL;
bool interactive = true;

// After a close, logoff or shutdown event the system ends the process once
// the handler returns, or after its own grace period (a few seconds for a
// closed console). This is long enough for the command to stop and the
// shadow copy to end, and short enough that the process still exits by
// itself rather than being killed mid-way.
const DWORD kHoldBackMs = 10000;

void RequestInterrupt() {
  if (interruptEvent != NULL) SetEvent(interruptEvent);
}

// Whether the process runs for a user logged on at this computer, whose
// logoff ends it, rather than for a service or a scheduled task: only the
// former's token holds the INTERACTIVE group (S-1-5-4).
bool RunsInteractively() {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID interactiveGroup = NULL;
  if (!AllocateAndInitializeSid(&nt, 1, SECURITY_INTERACTIVE_RID, 0, 0, 0, 0, 0, 0, 0,
                                &interactiveGroup))
    return true;
  BOOL member = TRUE;
  if (!CheckTokenMembership(NULL, interactiveGroup, &member)) member = TRUE;
  FreeSid(interactiveGroup);
  return member != FALSE;
}

BOOL WINAPI OnConsoleEvent(DWORD event) {
  // Processes of services get a logoff event whenever any user logs off;
  // a backup run by a service or scheduled task must not stop for that.
  if (event == CTRL_LOGOFF_EVENT && !interactive) return TRUE;
  RequestInterrupt();
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The main thread exits the process itself once it has cleaned up, so
  // this wait normally never returns; if it does, the system's default
  // handling ends the process.
  if (cleanedUpEvent != NULL) WaitForSingleObject(cleanedUpEvent, kHoldBackMs);
  return FALSE;
}

}  // namespace

bool InstallInterruptHandler() {
  interruptEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  cleanedUpEvent = CreateEventW(NULL, TRUE, FALSE, NULL);
  if (interruptEvent == NULL || cleanedUpEvent == NULL) return false;
  interactive = RunsInteractively();
  return SetConsoleCtrlHandler(OnConsoleEvent, TRUE) != 0;
}

bool Interrupted() { return WaitForInterrupt(0); }

bool WaitForInterrupt(DWORD milliseconds) {
  if (interruptEvent == NULL) {
    Sleep(milliseconds);
    return false;
  }
  return WaitForSingleObject(interruptEvent, milliseconds) == WAIT_OBJECT_0;
}

HANDLE InterruptEvent() { return interruptEvent; }

void CleanedUp() {
  if (cleanedUpEvent != NULL) SetEvent(cleanedUpEvent);
}
