// childprobe.exe: the command the snaprun tests run under snaprun. It reports
// what it was given and can wait, so that a test sees the command's side of a
// run. Its arguments are only reported, never read as options, so that any
// argument can be tested; it is steered by environment variables instead:
//
//   PROBE_REPORT=<file>   writes, UTF-8, one "key=value" line each, values
//                         with "\\", "\n" and "\r" for backslash, LF and CR:
//                           pid=<its process id>
//                           cmdline=<GetCommandLineW, raw>
//                           root=<VSSSHARE_ROOT, or "<unset>">
//                           device=<QueryDosDeviceW of "0:", first target, or "<none>">
//                           argc=<n>
//                           arg1=<argv[1]> ... (as its C runtime split the command line)
//                         then "end", so that a reader knows the report is whole
//   PROBE_STARTED=<name>  sets the named event once the report is written
//   PROBE_WAIT=<name>     then waits for the named event (at most 60 s)
//   PROBE_PRINT=<file>    then copies the file's bytes to standard output, as
//                         they are when it reads them; when it cannot read
//                         them, says so on standard error and exits with 99
//   PROBE_CTRL=ignore     ignores Ctrl+C and Ctrl+Break, like a program that
//                         does not stop on them
//   PROBE_CTRL=exit       exits on them as Windows ends a console program by
//                         default, with STATUS_CONTROL_C_EXIT (Wine's default
//                         handler exits with 0 instead)
//   PROBE_EXIT=<n>        exits with n (default 0)
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "run_kit.h"

namespace {

using runkit::Environment;
using runkit::Utf8;

// Never waits forever: a test that forgets to release it still ends.
const DWORD kWaitLimitMs = 60000;

// Keeps each value on its line, whatever an argument holds.
std::wstring Escaped(const std::wstring &text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] == L'\\')
      out += L"\\\\";
    else if (text[i] == L'\n')
      out += L"\\n";
    else if (text[i] == L'\r')
      out += L"\\r";
    else
      out += text[i];
  }
  return out;
}

void WriteReport(const std::wstring &path, int argc, wchar_t **argv) {
  std::wstring report = L"pid=" + std::to_wstring(GetCurrentProcessId()) + L"\n";
  report += L"cmdline=" + Escaped(GetCommandLineW()) + L"\n";
  std::wstring root = Environment(L"VSSSHARE_ROOT");
  report += L"root=" + (root.empty() ? std::wstring(L"<unset>") : Escaped(root)) + L"\n";
  wchar_t target[1024];
  if (QueryDosDeviceW(L"0:", target, 1024) != 0)
    report += L"device=" + Escaped(target) + L"\n";
  else
    report += L"device=<none>\n";
  report += L"argc=" + std::to_wstring(argc) + L"\n";
  for (int i = 1; i < argc; i++) report += L"arg" + std::to_wstring(i) + L"=" + Escaped(argv[i]) + L"\n";
  report += L"end\n";
  std::string bytes = Utf8(report);
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, NULL);
  CloseHandle(file);
}

const int kExitCannotPrint = 99;

bool PrintFile(const std::wstring &path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    fwprintf(stderr, L"childprobe: cannot open %ls: error %lu\n", path.c_str(), GetLastError());
    return false;
  }
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  char buffer[4096];
  DWORD read = 0;
  bool whole = true;
  while (whole && ReadFile(file, buffer, sizeof buffer, &read, NULL) && read > 0) {
    DWORD written = 0;
    whole = WriteFile(out, buffer, read, &written, NULL) && written == read;
  }
  CloseHandle(file);
  if (!whole) fwprintf(stderr, L"childprobe: cannot print %ls: error %lu\n", path.c_str(), GetLastError());
  return whole;
}

BOOL WINAPI IgnoreConsoleEvent(DWORD) { return TRUE; }

BOOL WINAPI ExitOnConsoleEvent(DWORD) { ExitProcess(0xC000013AUL); }

void SetNamedEvent(const std::wstring &name) {
  HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str());
  if (event == NULL) return;
  SetEvent(event);
  CloseHandle(event);
}

void WaitNamedEvent(const std::wstring &name) {
  HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, name.c_str());
  if (event == NULL) return;
  WaitForSingleObject(event, kWaitLimitMs);
  CloseHandle(event);
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  std::wstring ctrl = Environment(L"PROBE_CTRL");
  if (ctrl == L"ignore") SetConsoleCtrlHandler(IgnoreConsoleEvent, TRUE);
  if (ctrl == L"exit") SetConsoleCtrlHandler(ExitOnConsoleEvent, TRUE);
  std::wstring report = Environment(L"PROBE_REPORT");
  if (!report.empty()) WriteReport(report, argc, argv);
  std::wstring started = Environment(L"PROBE_STARTED");
  if (!started.empty()) SetNamedEvent(started);
  std::wstring wait = Environment(L"PROBE_WAIT");
  if (!wait.empty()) WaitNamedEvent(wait);
  std::wstring print = Environment(L"PROBE_PRINT");
  if (!print.empty() && !PrintFile(print)) return kExitCannotPrint;
  return _wtoi(Environment(L"PROBE_EXIT").c_str());
}
