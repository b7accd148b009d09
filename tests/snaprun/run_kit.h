// Small pieces the snaprun test and its two helper programs (childprobe.exe,
// ctrlsender.exe) share. Header only: the helpers are separate programs that
// link nothing of the test's.
#ifndef VSSSHARE_SNAPRUN_RUN_KIT_H
#define VSSSHARE_SNAPRUN_RUN_KIT_H

#include <windows.h>

#include <string>

namespace runkit {

// The value of an environment variable; empty when it is unset or too long.
inline std::wstring Environment(const wchar_t *name) {
  wchar_t value[8192];
  DWORD length = GetEnvironmentVariableW(name, value, 8192);
  if (length == 0 || length >= 8192) return std::wstring();
  return std::wstring(value, length);
}

inline std::string Utf8(const std::wstring &text) {
  if (text.empty()) return std::string();
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), NULL, 0,
                                  NULL, NULL);
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], bytes, NULL,
                      NULL);
  return out;
}

// A new file for a child's output, with a handle the child can inherit.
inline HANDLE InheritableFile(const std::wstring &path) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
}

// Start-up information for a child whose standard output and error go to
// `out` and `err`, with no standard input.
inline STARTUPINFOW RedirectedStartup(HANDLE out, HANDLE err) {
  STARTUPINFOW startup;
  ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = NULL;
  startup.hStdOutput = out;
  startup.hStdError = err;
  return startup;
}

}  // namespace runkit

#endif
