// A short demonstration host: loads vssshare.dll like any host would, makes a
// shadow copy of C:, shows where "0:" points, reads a file through "0:\"
// while the live one changes, lets a second process join the same copy, and
// ends it. With --snaprun it shows the same through snaprun instead. Run by
// scripts/demo under Wine with the stand-in shadow copy service.
//
// The owner runs as a user of the console's logon session, the second process
// in the same session, and a third as a service (LocalSystem): Wine has one
// DOS device namespace for all, so the test seam gives each its own as
// Windows XP does (tests/support/logon_sessions.h). The service does not see
// the console session's "0:" and defines one of its own to the same copy.
//
// Wine opens no files through the device the library defines "0:" to, so
// the stand-in's frozen copies stand in for it: at the shadow copy the
// service copies a demo folder (standing for the volume) and links "0:" to
// the copy in the prefix's dosdevices folder, which Wine resolves "0:\..."
// through. The library and its definition of "0:" are the same as ever.
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include "fakevss_control.h"
#include "logon_sessions.h"
#include "platform_faults.h"
#include "vssshare.h"

namespace {

const char kBefore[] = "written before the shadow copy";
const char kAfter[] = "rewritten while the shadow copy lives";

// The folder that stands for the volume C: in the demonstration.
std::wstring VolumeFolder() {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  return std::wstring(temp) + L"vssshare-demo-volume";
}

std::wstring LiveNotes() { return VolumeFolder() + L"\\notes.txt"; }

// Writes `text` as one line.
bool WriteText(const std::wstring &path, const char *text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  std::string line = std::string(text) + "\r\n";
  DWORD written = 0;
  BOOL ok = WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, NULL);
  CloseHandle(file);
  return ok && written == line.size();
}

// The file's text without its line end, or why it cannot be read.
std::string ReadText(const std::wstring &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return "<cannot be opened, error " + std::to_string(GetLastError()) + ">";
  char buffer[256];
  DWORD read = 0;
  ReadFile(file, buffer, sizeof buffer - 1, &read, NULL);
  CloseHandle(file);
  std::string text(buffer, read);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Shows a file and says whether it held what was expected.
bool ShowFile(const char *label, const std::wstring &path, const char *expected) {
  std::string text = ReadText(path);
  printf("  %-7s %ls: \"%s\"\n", label, path.c_str(), text.c_str());
  return expected == NULL || text == expected;
}

// A fresh stand-in, a demo volume holding notes.txt, and frozen copies of it.
bool PrepareFrozenVolume() {
  FakeVss_Reset();
  CreateDirectoryW(VolumeFolder().c_str(), NULL);
  if (!WriteText(LiveNotes(), kBefore) || FakeVss_SetFrozenFolder(VolumeFolder().c_str()) != 0) {
    printf("the demo volume %ls cannot be prepared\n", VolumeFolder().c_str());
    return false;
  }
  printf("the stand-in service freezes %ls as the volume: it copies the folder at the shadow copy\n"
         "and links 0: to the copy (Wine opens no files through the device 0: is defined to)\n",
         VolumeFolder().c_str());
  return true;
}

void RemoveFrozenVolume() {
  FakeVss_Reset();
  DeleteFileW(LiveNotes().c_str());
  RemoveDirectoryW(VolumeFolder().c_str());
}

// "0:" as `who` resolves it in its logon session.
void ShowDevice(const char *who) {
  int session = vsstest::EmulatedSession();
  std::wstring target = vsstest::ExposureDeviceAsSeenBy(session);
  bool local = session > 0 && !vsstest::SessionExposureDevice(session).empty();
  if (!target.empty())
    printf("  %s: \"0:\" is defined to %ls (in the %s namespace)\n", who, target.c_str(),
           local ? "logon session's" : "global");
  else
    printf("  %s: \"0:\" is not defined\n", who);
}

// This process's logon session, as the seam emulates it for the library.
void EnterLogonSession(const char *session) {
  SetEnvironmentVariableA(vsstest::kLogonSessionVariable, session);
  vsstest::InstallPlatformHooks(GetModuleHandleW(L"vssshare.dll"));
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

// The second process: joins the copy the first one made, reads the frozen
// file, then leaves.
int RunJoiner(const char *who, const char *session) {
  EnterLogonSession(session);
  VSS_Init(VSSSHARE_MODE_OPEN_GLOBAL);
  wchar_t device[VSSSHARE_DEVICE_PATH_CHARS];
  int32_t rc = VSS_Start('c', device);
  printf("  %s: VSS_Start('c') = %d, read the volume under %ls\\\n", who, (int)rc, rc == 0 ? device : L"-");
  ShowDevice(who);
  ShowStatus(who);
  std::string reads = std::string(who) + ": reads";
  bool frozen = ShowFile(reads.c_str(), L"0:\\notes.txt", kBefore);
  rc = VSS_End();
  printf("  %s: VSS_End() = %d\n", who, (int)rc);
  ShowDevice(who);
  return rc == 0 && frozen ? 0 : 1;
}

// Runs `commandLine` in a process of its own, sharing this console; its exit code.
int RunProcess(std::wstring commandLine) {
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  fflush(stdout);
  if (!CreateProcessW(NULL, &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process))
    return 1;
  WaitForSingleObject(process.hProcess, 30000);
  DWORD exitCode = 1;
  GetExitCodeProcess(process.hProcess, &exitCode);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(exitCode);
}

int RunJoinerProcess(const wchar_t *option) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(NULL, self, MAX_PATH);
  return RunProcess(L"\"" + std::wstring(self) + L"\" " + option);
}

// snaprun runs a command that rewrites the live file and then reads it both
// through 0:\ and live.
int RunSnaprun() {
  if (!PrepareFrozenVolume()) return 1;
  SetEnvironmentVariableW(L"DEMO_VOLUME", VolumeFolder().c_str());
  const wchar_t command[] =
      L"snaprun C: -- cmd /c \"echo rewritten by the command> %DEMO_VOLUME%\\notes.txt"
      L" & echo 0:\\notes.txt: & type 0:\\notes.txt & echo live notes.txt: & type %DEMO_VOLUME%\\notes.txt\"";
  printf("$ %ls\n", command);
  int rc = RunProcess(command);
  printf("\nsnaprun exited with %d\n", rc);
  RemoveFrozenVolume();
  return rc;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc > 1 && strcmp(argv[1], "--join") == 0) return RunJoiner("joiner", "1");
  if (argc > 1 && strcmp(argv[1], "--service") == 0) return RunJoiner("service", "system");
  if (argc > 1 && strcmp(argv[1], "--snaprun") == 0) return RunSnaprun();
  if (!PrepareFrozenVolume()) return 1;
  ShowFile("live", LiveNotes(), kBefore);
  EnterLogonSession("1");

  printf("owner (a user at the console): VSS_Init(%d) = %d (global names, shared with services and other sessions)\n",
         VSSSHARE_MODE_GLOBAL, (int)VSS_Init(VSSSHARE_MODE_GLOBAL));
  wchar_t device[VSSSHARE_DEVICE_PATH_CHARS];
  int32_t rc = VSS_Start('C', device);
  printf("owner: VSS_Start('C') = %d, read the volume under %ls\\\n", (int)rc, rc == 0 ? device : L"-");
  if (rc != 0) {
    RemoveFrozenVolume();
    return 1;
  }
  ShowDevice("owner");
  ShowStatus("owner");

  printf("the live file is rewritten; the frozen one keeps what it held at the shadow copy:\n");
  bool frozen = WriteText(LiveNotes(), kAfter);
  frozen = ShowFile("live", LiveNotes(), kAfter) && frozen;
  frozen = ShowFile("frozen", L"0:\\notes.txt", kBefore) && frozen;

  printf("a second process of the console's session joins the same shadow copy, through the owner's 0: definition:\n");
  int joined = RunJoinerProcess(L"--join");
  printf("a service joins too: it does not see the console session's 0:, so it defines its own:\n");
  int served = RunJoinerProcess(L"--service");
  ShowStatus("owner");

  rc = VSS_End();
  printf("owner: VSS_End() = %d\n", (int)rc);
  ShowDevice("owner");
  ShowStatus("owner");
  printf("the shadow copy is gone, and the frozen file with it:\n");
  ShowFile("frozen", L"0:\\notes.txt", NULL);
  RemoveFrozenVolume();
  return (rc == 0 && joined == 0 && served == 0 && frozen) ? 0 : 1;
}
