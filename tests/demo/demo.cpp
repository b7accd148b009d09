// A short demonstration host: loads vssshare.dll like any host would, makes a
// shadow copy of C:, shows where "0:" points, lets a second process join the
// same copy, and ends it. Run by scripts/demo under Wine with the stand-in
// shadow copy service.
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include "vssshare.h"

namespace {

void ShowDevice() {
  wchar_t target[512];
  if (QueryDosDeviceW(L"0:", target, 512) != 0)
    printf("  \"0:\" is defined to %ls\n", target);
  else
    printf("  \"0:\" is not defined\n");
}

void ShowStatus(const char *who) {
  char letter = 0;
  int32_t count = 0;
  VSS_Status(&letter, &count);
  if (letter != 0)
    printf("  %s: status says volume %c:, used by %d process(es)\n", who, letter, (int)count);
  else
    printf("  %s: status says no shadow copy in use (count %d)\n", who, (int)count);
}

// The second process: joins the copy the first one made, then leaves.
int RunJoiner() {
  VSS_Init(VSSSHARE_MODE_OPEN_GLOBAL);
  wchar_t device[VSSSHARE_DEVICE_PATH_CHARS];
  int32_t rc = VSS_Start('c', device);
  printf("  joiner: VSS_Start('c') = %d, read the volume under %ls\\\n", (int)rc, rc == 0 ? device : L"-");
  ShowStatus("joiner");
  rc = VSS_End();
  printf("  joiner: VSS_End() = %d\n", (int)rc);
  return rc == 0 ? 0 : 1;
}

int RunJoinerProcess() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(NULL, self, MAX_PATH);
  wchar_t commandLine[MAX_PATH + 16];
  _snwprintf(commandLine, MAX_PATH + 16, L"\"%ls\" --join", self);
  commandLine[MAX_PATH + 15] = 0;
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  fflush(stdout);
  if (!CreateProcessW(NULL, commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
    return 1;
  WaitForSingleObject(process.hProcess, 30000);
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(exitCode);
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc > 1 && strcmp(argv[1], "--join") == 0) return RunJoiner();

  printf("owner: VSS_Init(%d) = %d (global names, shared with services and other sessions)\n",
         VSSSHARE_MODE_GLOBAL, (int)VSS_Init(VSSSHARE_MODE_GLOBAL));
  wchar_t device[VSSSHARE_DEVICE_PATH_CHARS];
  int32_t rc = VSS_Start('C', device);
  printf("owner: VSS_Start('C') = %d, read the volume under %ls\\\n", (int)rc, rc == 0 ? device : L"-");
  if (rc != 0) return 1;
  ShowDevice();
  ShowStatus("owner");

  printf("a second process joins the same shadow copy:\n");
  int joined = RunJoinerProcess();
  ShowStatus("owner");

  rc = VSS_End();
  printf("owner: VSS_End() = %d\n", (int)rc);
  ShowDevice();
  ShowStatus("owner");
  return (rc == 0 && joined == 0) ? 0 : 1;
}
