// vsshost.exe: a host process for the tests, driven through its standard
// input. It loads the shipped vssshare.dll from its own folder and answers
// one line on standard output for each command line (flushed at once).
//
//   load | unload         -> "ok" | "error <lastError>"  (LoadLibrary / FreeLibrary of vssshare.dll;
//                            "error already-loaded" / "error not-loaded" when there is nothing to do)
//   init <mode>           -> "<rc>"             mode: any decimal 32-bit integer
//   start <letter>        -> "<rc> <path>"      path: the wide string written to the buffer, or "-"
//                            when nothing was written; " overrun" is appended when characters past the
//                            3 the library may write were changed. letter: one character, or #<n> for
//                            the raw byte value n (0..255)
//   start-null <letter>   -> "<rc>"             the device path buffer is null
//   start-thread <letter> -> as start             called on a thread of its own, which then exits
//   status                -> "<rc> <letterByte> <count>"   letter as a decimal byte value; a field the
//                            library did not write shows as 238 / -12345
//   end                   -> "<rc>"
//   error                 -> "<lastError>"      GetLastError() as the last export call left it, in hex
//                            (0x%08lX), read straight after that call returned
//   query                 -> "<target>" | "none"           QueryDosDeviceW of "0:", first target, as this
//                            process resolves it (its emulated logon session first, tests/support/logon_sessions.h)
//   mappings              -> "<target> <target> ..." | "none"   every mapping of "0:" as this process
//                            resolves it, the current one first (QueryDosDeviceW's whole list)
//   record <local|global> -> "<count> <letterByte>" | "absent"  the shared record, mapped by name here
//   fault <function> <nth> <always 0|1> <lastError>  -> "ok" | "error function"
//                            fails a platform call of the library (tests/support/platform_faults.h);
//                            lastError may be decimal or 0x hex. Faults armed before "load" apply to
//                            the calls DllMain makes at attach.
//   clear-faults          -> "ok"
//   calls <function>      -> "<n>"              calls since the last load (-1: not a hooked function)
//   balance               -> "<handles> <views> <heapBlocks> <comInits> <unknownReleases>"
//                            resources the library took through the platform and has not given back
//   stack-devices <0|1>   -> "ok"               LocalSystem's rules for the library's DOS device calls,
//                            without an emulated session (platform_faults.h)
//   wow64 <0|1>           -> "ok"               make IsWow64Process tell the library it runs under WOW64
//   die-at-write <nth>    -> "ok" | "error"     the process ends (exit code 9) at the nth write the
//                            library makes to the shared record or holder entries (write_trap.h)
//   spawn-child           -> "<pid>"            starts "vsshost.exe --idle", which inherits every
//                            inheritable handle of this process and then just waits
//   pid                   -> "<pid>"
//   exit <code>           -> no reply; ExitProcess(code) with the library still loaded, so that its
//                            detach runs at process exit
//   kill                  -> no reply; TerminateProcess(self, 9)
//   anything else         -> "error unknown"
// An export call that leaves the stack pointer changed (an export that is not
// cdecl) replies "esp-mismatch" instead. The end of standard input is "exit 0".
//
// Command line: --no-hooks loads the library without the platform hooks
// (fault, calls and balance then see nothing); --idle only waits, for ever.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform_faults.h"
#include "logon_sessions.h"
#include "stack_check.h"
#include "write_trap.h"
#include "vssshare.h"
#include "test_helpers.h"

namespace {

struct Library {
  HMODULE Module;
  void *Init, *Start, *Status, *End;
};

Library Loaded;
bool UseHooks = true;
DWORD LastCallError;  // GetLastError() right after the latest export call

// Reply of an export call whose stack pointer did not come back.
const char kEspMismatch[] = "esp-mismatch";

// False when the export popped its own arguments (it is not cdecl).
bool CallExport(void *function, std::initializer_list<uint32_t> args, int32_t *result) {
  bool balanced =
      vsstest_call_measuring_stack(function, args.begin(), static_cast<uint32_t>(args.size()), result) == 0;
  LastCallError = GetLastError();
  return balanced;
}

std::wstring DllPath() { return vsstest::BesideThisProgram(L"vssshare.dll"); }

std::string Narrow(const std::wstring &text) {
  if (text.empty()) return std::string();
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0, NULL, NULL);
  std::string out(bytes, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], bytes, NULL, NULL);
  return out;
}

std::string Number(long long value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// One character, or #<n> for a raw byte value.
bool ParseLetter(const std::string &word, char *letter) {
  if (word.size() == 1) {
    *letter = word[0];
    return true;
  }
  if (word.size() < 2 || word[0] != '#') return false;
  char *end = NULL;
  long value = strtol(word.c_str() + 1, &end, 10);
  if (*end != 0 || value < 0 || value > 255) return false;
  *letter = static_cast<char>(value);
  return true;
}

std::string Load() {
  if (Loaded.Module != NULL) return "error already-loaded";
  std::wstring path = DllPath();
  HMODULE module = UseHooks ? vsstest::LoadLibraryWithHooks(path.c_str()) : LoadLibraryW(path.c_str());
  if (module == NULL) return "error " + Number(GetLastError());
  Loaded.Module = module;
  Loaded.Init = reinterpret_cast<void *>(GetProcAddress(module, "VSS_Init"));
  Loaded.Start = reinterpret_cast<void *>(GetProcAddress(module, "VSS_Start"));
  Loaded.Status = reinterpret_cast<void *>(GetProcAddress(module, "VSS_Status"));
  Loaded.End = reinterpret_cast<void *>(GetProcAddress(module, "VSS_End"));
  return "ok";
}

std::string Unload() {
  if (Loaded.Module == NULL) return "error not-loaded";
  if (!FreeLibrary(Loaded.Module)) return "error " + Number(GetLastError());
  memset(&Loaded, 0, sizeof Loaded);
  if (GetModuleHandleW(DllPath().c_str()) == NULL) vsstest::ForgetPlatformHooks();
  return "ok";
}

// The buffer VSS_Start writes to is larger than the 3 characters it may
// write, and filled with a value the library never writes, so that both an
// unwritten buffer and an overrun show.
const wchar_t kUnwritten = 0xFFFF;
const int kPathBufferChars = 16;

std::string Start(char letter) {
  wchar_t path[kPathBufferChars];
  for (int i = 0; i < kPathBufferChars; ++i) path[i] = kUnwritten;
  int32_t rc = 0;
  if (!CallExport(Loaded.Start, {static_cast<uint8_t>(letter), static_cast<uint32_t>(reinterpret_cast<UINT_PTR>(path))}, &rc))
    return kEspMismatch;
  std::string reply = Number(rc) + " ";
  if (path[0] == kUnwritten) {
    reply += "-";
  } else {
    std::wstring written;
    for (int i = 0; i < kPathBufferChars && path[i] != 0 && path[i] != kUnwritten; ++i) written += path[i];
    reply += Narrow(written);
  }
  for (int i = VSSSHARE_DEVICE_PATH_CHARS; i < kPathBufferChars; ++i) {
    if (path[i] != kUnwritten) {
      reply += " overrun";
      break;
    }
  }
  return reply;
}

struct ThreadStart {
  char Letter;
  std::string Reply;
};

DWORD WINAPI StartOnThread(void *parameter) {
  ThreadStart *start = static_cast<ThreadStart *>(parameter);
  start->Reply = Start(start->Letter);
  return 0;
}

// The thread has exited by the time the reply is given.
std::string StartThread(char letter) {
  ThreadStart start = {letter, std::string()};
  HANDLE thread = CreateThread(NULL, 0, StartOnThread, &start, 0, NULL);
  if (thread == NULL) return "error " + Number(GetLastError());
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return start.Reply;
}

std::string SpawnChild() {
  std::wstring line = L"\"" + vsstest::BesideThisProgram(L"vsshost.exe") + L"\" --idle";
  std::vector<wchar_t> mutableLine(line.begin(), line.end());
  mutableLine.push_back(0);
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  if (!CreateProcessW(NULL, &mutableLine[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &info))
    return "error " + Number(GetLastError());
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return Number(info.dwProcessId);
}

std::string StartNull(char letter) {
  int32_t rc = 0;
  if (!CallExport(Loaded.Start, {static_cast<uint8_t>(letter), 0u}, &rc)) return kEspMismatch;
  return Number(rc);
}

std::string Status() {
  char letter = static_cast<char>(238);
  int32_t count = -12345;
  int32_t rc = 0;
  if (!CallExport(Loaded.Status,
                  {static_cast<uint32_t>(reinterpret_cast<UINT_PTR>(&letter)),
                   static_cast<uint32_t>(reinterpret_cast<UINT_PTR>(&count))},
                  &rc))
    return kEspMismatch;
  return Number(rc) + " " + Number(static_cast<uint8_t>(letter)) + " " + Number(count);
}

std::string Dispatch(const std::vector<std::string> &words) {
  const std::string command = words.empty() ? std::string() : words[0];
  const size_t args = words.size() - (words.empty() ? 0 : 1);
  bool libraryCall = command == "init" || command == "start" || command == "start-null" ||
                     command == "start-thread" || command == "status" || command == "end";
  if (libraryCall && Loaded.Module == NULL) return "error not-loaded";

  if (command == "load" && args == 0) return Load();
  if (command == "unload" && args == 0) return Unload();
  if (command == "init" && args == 1) {
    int32_t mode = static_cast<int32_t>(static_cast<uint32_t>(strtoll(words[1].c_str(), NULL, 10)));
    int32_t rc = 0;
    if (!CallExport(Loaded.Init, {static_cast<uint32_t>(mode)}, &rc)) return kEspMismatch;
    return Number(rc);
  }
  char letter = 0;
  if (command == "start" && args == 1 && ParseLetter(words[1], &letter)) return Start(letter);
  if (command == "start-null" && args == 1 && ParseLetter(words[1], &letter)) return StartNull(letter);
  if (command == "start-thread" && args == 1 && ParseLetter(words[1], &letter)) return StartThread(letter);
  if (command == "status" && args == 0) return Status();
  if (command == "end" && args == 0) {
    int32_t rc = 0;
    if (!CallExport(Loaded.End, {}, &rc)) return kEspMismatch;
    return Number(rc);
  }
  if (command == "error" && args == 0) {
    char text[16];
    snprintf(text, sizeof text, "0x%08lX", LastCallError);
    return text;
  }
  if (command == "query" && args == 0) {
    std::wstring target = vsstest::ExposureDeviceAsSeenBy(vsstest::EmulatedSession());
    return target.empty() ? "none" : Narrow(target);
  }
  if (command == "mappings" && args == 0) {
    wchar_t targets[4096];
    DWORD length = vsstest::SessionQuery(vsstest::EmulatedSession(), L"0:", targets, 4096);
    if (length == 0) return GetLastError() == ERROR_FILE_NOT_FOUND ? "none" : "error " + Number(GetLastError());
    std::string list;
    for (const wchar_t *target = targets; *target != 0; target += wcslen(target) + 1)
      list += (list.empty() ? "" : " ") + Narrow(target);
    return list;
  }
  if (command == "record" && args == 1 && (words[1] == "local" || words[1] == "global")) {
    vsstest::SharedRecordView record = vsstest::ReadSharedRecord(words[1] == "global");
    if (!record.Present) return "absent";
    return Number(record.Count) + " " + Number(record.Letter);
  }
  if (command == "fault" && args == 4) {
    int nth = atoi(words[2].c_str());
    bool always = words[3] == "1";
    DWORD lastError = static_cast<DWORD>(strtoul(words[4].c_str(), NULL, 0));
    return vsstest::ArmFault(words[1].c_str(), nth, always, lastError) ? "ok" : "error function";
  }
  if (command == "clear-faults" && args == 0) {
    vsstest::ClearFaults();
    return "ok";
  }
  if (command == "calls" && args == 1) return Number(vsstest::CallCount(words[1].c_str()));
  if (command == "balance" && args == 0) {
    vsstest::ResourceBalance b = vsstest::Balance();
    return Number(b.Handles) + " " + Number(b.Views) + " " + Number(b.HeapBlocks) + " " + Number(b.ComInits) +
           " " + Number(b.UnknownReleases);
  }
  if (command == "stack-devices" && args == 1) {
    vsstest::EmulateDeviceStacking(words[1] == "1");
    return "ok";
  }
  if (command == "wow64" && args == 1) {
    vsstest::EmulateWow64(words[1] == "1");
    return "ok";
  }
  if (command == "die-at-write" && args == 1)
    return vsstest::DieAtSharedWrite(atoi(words[1].c_str())) ? "ok" : "error";
  if (command == "spawn-child" && args == 0) return SpawnChild();
  if (command == "pid" && args == 0) return Number(GetCurrentProcessId());
  if (command == "exit" && args == 1) ExitProcess(static_cast<UINT>(strtoul(words[1].c_str(), NULL, 0)));
  if (command == "kill" && args == 0) TerminateProcess(GetCurrentProcess(), 9);
  return "error unknown";
}

std::vector<std::string> Words(const std::string &line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  std::string word;
  while (in >> word) words.push_back(word);
  return words;
}

}  // namespace

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--no-hooks") == 0) UseHooks = false;
    if (strcmp(argv[i], "--idle") == 0) Sleep(INFINITE);
  }
  vsstest::ReadEmulatedSession();
  // Replies end in "\n" alone, whatever reads them.
  _setmode(_fileno(stdout), _O_BINARY);
  char line[4096];
  while (fgets(line, sizeof line, stdin) != NULL) {
    std::string reply = Dispatch(Words(line));
    fputs(reply.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
  }
  ExitProcess(0);
}
