// ctrlsender.exe: runs one command line in a console of its own and sends
// that console Ctrl+C once the command is under way, as a user at the
// keyboard would. The snaprun tests use it to interrupt snaprun.
//
// Under Wine a test's processes have no console that a control event can be
// sent to, and events for a process group (so Ctrl+Break, which only goes to
// groups) are not delivered; a freshly allocated console does deliver Ctrl+C
// sent to all of its processes. Doing that here keeps the test program's own
// console (and output) untouched.
//
// Steered by environment variables (inherited by the command, which ignores them):
//   CTRL_COMMAND=<command line>  what to run
//   CTRL_STDOUT=<file>, CTRL_STDERR=<file>  where its output goes
//   CTRL_READY=<event name>      send Ctrl+C once this named event is set
// Exit code: the command's; 200 when it could not be started, 201 when the
// ready event did not come within 60 s, 202 when the command did not end
// within 60 s of the event (it is terminated then).
#include <windows.h>

#include <string>

#include "run_kit.h"

namespace {

using runkit::Environment;
using runkit::InheritableFile;
using runkit::RedirectedStartup;

const DWORD kLimitMs = 60000;

// This process stays out of the events it sends.
BOOL WINAPI IgnoreConsoleEvent(DWORD) { return TRUE; }

}  // namespace

int main() {
  FreeConsole();
  AllocConsole();
  SetConsoleCtrlHandler(IgnoreConsoleEvent, TRUE);

  HANDLE ready = OpenEventW(SYNCHRONIZE, FALSE, Environment(L"CTRL_READY").c_str());
  HANDLE out = InheritableFile(Environment(L"CTRL_STDOUT"));
  HANDLE err = InheritableFile(Environment(L"CTRL_STDERR"));
  std::wstring commandLine = Environment(L"CTRL_COMMAND");
  STARTUPINFOW startup = RedirectedStartup(out, err);
  PROCESS_INFORMATION process;
  if (ready == NULL || commandLine.empty() ||
      !CreateProcessW(NULL, &commandLine[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process))
    return 200;
  CloseHandle(process.hThread);
  CloseHandle(out);
  CloseHandle(err);

  HANDLE waits[2] = {ready, process.hProcess};
  if (WaitForMultipleObjects(2, waits, FALSE, kLimitMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 201);
    return 201;
  }
  GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  if (WaitForSingleObject(process.hProcess, kLimitMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 202);
    return 202;
  }
  DWORD code = 0;
  GetExitCodeProcess(process.hProcess, &code);
  return static_cast<int>(code);
}
