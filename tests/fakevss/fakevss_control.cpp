// The test side of fakevss_control.h: each function is looked up in the
// stand-in vssapi.dll beside the program at its first call. The DLL is
// loaded (not just looked up) so that it stays mapped even when the library
// under test, which also imports it, is unloaded.
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include "fakevss_control.h"

namespace {

HMODULE StandIn() {
  static HMODULE module = [] {
    char path[MAX_PATH];
    DWORD length = GetModuleFileNameA(NULL, path, MAX_PATH);
    char *slash = length > 0 && length < MAX_PATH ? strrchr(path, '\\') : NULL;
    if (slash != NULL && static_cast<size_t>(slash - path) + sizeof "\\vssapi.dll" <= MAX_PATH)
      strcpy(slash, "\\vssapi.dll");
    else
      strcpy(path, "vssapi.dll");
    return LoadLibraryA(path);
  }();
  return module;
}

// A missing function means the loaded vssapi.dll is not the stand-in: no
// test can run on, so say so plainly and stop.
FARPROC Resolve(const char *name) {
  HMODULE module = StandIn();
  FARPROC function = module != NULL ? GetProcAddress(module, name) : NULL;
  if (function == NULL) {
    fprintf(stderr, "fakevss_control: %s not found in vssapi.dll beside the program (%s)\n", name,
            module == NULL ? "not loaded" : "not the stand-in service");
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), FAKEVSS_EXIT_NO_CONTROL);
  }
  return function;
}

template <typename Function>
Function Get(const char *name) {
  return reinterpret_cast<Function>(reinterpret_cast<void *>(Resolve(name)));
}

}  // namespace

// Each forwarder resolves its target once.
#define FAKEVSS_FORWARD(result, name, parameters, arguments)       \
  result __cdecl name parameters {                                  \
    typedef result(__cdecl * Function) parameters;                  \
    static Function function = Get<Function>(#name);                \
    return function arguments;                                      \
  }

extern "C" {
FAKEVSS_FORWARD(void, FakeVss_Reset, (void), ())
FAKEVSS_FORWARD(int, FakeVss_SetFault, (int step, int kind, long value, int always), (step, kind, value, always))
FAKEVSS_FORWARD(int, FakeVss_SetFaultAt, (int step, int kind, long value, int nth, int always),
                (step, kind, value, nth, always))
FAKEVSS_FORWARD(int, FakeVss_SetDeviceName, (const wchar_t *name), (name))
FAKEVSS_FORWARD(void, FakeVss_SetDeviceNameNull, (void), ())
FAKEVSS_FORWARD(int, FakeVss_SetFrozenFolder, (const wchar_t *folder), (folder))
FAKEVSS_FORWARD(int, FakeVss_SetFrozenLetter, (wchar_t letter), (letter))
FAKEVSS_FORWARD(int, FakeVss_GetFrozenLinkPath, (wchar_t * buffer, int size), (buffer, size))
FAKEVSS_FORWARD(int, FakeVss_WaitBlocked, (unsigned long timeoutMs), (timeoutMs))
FAKEVSS_FORWARD(void, FakeVss_Unblock, (void), ())
FAKEVSS_FORWARD(void, FakeVss_GetCounters, (FakeVssCounters * counters), (counters))
FAKEVSS_FORWARD(long, FakeVss_GetRefCount, (const char *object), (object))
FAKEVSS_FORWARD(int, FakeVss_GetLog, (char *buffer, int size), (buffer, size))
FAKEVSS_FORWARD(void, FakeVss_ClearLog, (void), ())
FAKEVSS_FORWARD(void, FakeVss_Note, (const char *text), (text))
FAKEVSS_FORWARD(void, FakeVss_SetDeletionLag, (int on), (on))
FAKEVSS_FORWARD(void, FakeVss_FinishDeletions, (void), ())
FAKEVSS_FORWARD(wchar_t, FakeVss_DeviceVolume, (const wchar_t *kernelPath), (kernelPath))
}

namespace {

std::vector<std::string> Lines(bool withPid) {
  std::string text;
  // The log may grow between asking for its length and copying it.
  for (int size = FakeVss_GetLog(NULL, 0) + 1;;) {
    text.assign(size, '\0');
    int length = FakeVss_GetLog(&text[0], size);
    if (length < size) {
      text.resize(length);
      break;
    }
    size = length + 1;
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!withPid && !line.empty() && line[0] == '[') {
      size_t close = line.find("] ");
      if (close != std::string::npos) line.erase(0, close + 2);
    }
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::vector<std::string> FakeVss_LogLines() { return Lines(false); }

std::vector<std::string> FakeVss_LogLinesWithPid() { return Lines(true); }

bool FakeVss_LogHasLineStarting(const std::string &start) {
  for (const std::string &line : Lines(false))
    if (line.rfind(start, 0) == 0) return true;
  return false;
}

std::wstring FakeVss_FrozenLinkPath() {
  int length = FakeVss_GetFrozenLinkPath(NULL, 0);
  if (length < 0) return std::wstring();
  std::wstring path(length + 1, L'\0');
  FakeVss_GetFrozenLinkPath(&path[0], length + 1);
  path.resize(length);
  return path;
}
