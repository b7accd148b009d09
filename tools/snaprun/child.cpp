// The command snaprun runs while the shadow copy is exposed.
#include "child.h"

namespace {

// Time a command gets to react to Ctrl+C before it is terminated.
const DWORD kStopGraceMs = 3000;
// A terminated process is gone almost at once; this only guards the wait.
const DWORD kTerminateWaitMs = 10000;

}  // namespace

HANDLE StartCommand(wchar_t *commandLine, DWORD *error) {
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  // Handles are inherited so that redirected standard output and error reach
  // the command too, as they would from a shell.
  if (!CreateProcessW(NULL, commandLine, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
    *error = GetLastError();
    return NULL;
  }
  CloseHandle(process.hThread);
  return process.hProcess;
}

bool WaitForCommand(HANDLE process, HANDLE interrupt) {
  HANDLE handles[2] = {process, interrupt};
  DWORD count = interrupt != NULL ? 2 : 1;
  DWORD result = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
  if (result == WAIT_OBJECT_0 + 1) return false;
  // Without a working wait on both, the command's end is what matters.
  if (result != WAIT_OBJECT_0) WaitForSingleObject(process, INFINITE);
  return true;
}

void StopCommand(HANDLE process) {
  if (WaitForSingleObject(process, kStopGraceMs) == WAIT_OBJECT_0) return;
  TerminateProcess(process, 1);
  WaitForSingleObject(process, kTerminateWaitMs);
}

DWORD CommandExitCode(HANDLE process) {
  DWORD code = 1;
  if (!GetExitCodeProcess(process, &code)) return 1;
  return code;
}
