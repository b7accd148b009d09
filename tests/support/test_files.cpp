/*
 * Gives tests names, folders and files that do not collide, and command-line arguments that
 * survive parsing. A name from the program, process id and counter becomes a folder under the
 * temporary path; the constructor creates that folder and the destructor deletes the tree. Reading
 * and writing go through Win32 handles closed before each function returns, so a file can be
 * deleted or reopened straight afterwards. Failures come back as return values, and no function
 * here throws on a file error of its own.
 */
#include "test_files.h"

namespace vsstest {

std::wstring UniqueName(const wchar_t *what) {
  static LONG counter = 0;
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
  // A length of MAX_PATH means the path was cut off, and 0 means the call failed; both leave the
  // name empty, so "test" stands in below.
  std::wstring program(path, length < MAX_PATH ? length : 0);
  program.erase(0, program.find_last_of(L"\\/") + 1);  // npos + 1 keeps it whole
  size_t dot = program.rfind(L'.');
  if (dot != std::wstring::npos) program.resize(dot);
  // For example, C:\bin\share.test.exe in process 120 gives "share.test-120-folder-1" on the first
  // call with "folder": only the last dot and what follows go.
  if (program.empty()) program = L"test";
  return program + L"-" + std::to_wstring(GetCurrentProcessId()) + L"-" + what + L"-" +
         std::to_wstring(InterlockedIncrement(&counter));
}

void RemoveTree(const std::wstring &folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      // Following these two entries would recurse into the same folder or its parent. In a
      // do-while, continue still evaluates the condition, so the search moves on.
      if (name == L"." || name == L"..") continue;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(folder + L"\\" + name);
      else
        DeleteFileW((folder + L"\\" + name).c_str());
    } while (FindNextFileW(search, &found));
    // Closed before the removal below, because an open search keeps the directory in use and
    // RemoveDirectoryW would fail.
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

namespace {

std::wstring InTempFolder(const std::wstring &name) {
  wchar_t temp[MAX_PATH];
  DWORD length = GetTempPathW(MAX_PATH, temp);
  // GetTempPathW returns the size it needs when the buffer is too small, so a length past the
  // buffer is not text. The folder is then empty and the result is a relative path.
  std::wstring folder(temp, length < MAX_PATH ? length : 0);
  if (!folder.empty() && folder[folder.size() - 1] != L'\\') folder += L'\\';
  return folder + name;
}

}  // namespace

TempFolder::TempFolder() : Path(InTempFolder(UniqueName(L"folder"))) {
  CreateDirectoryW(Path.c_str(), NULL);
}

TempFolder::TempFolder(const std::wstring &name) : Path(InTempFolder(name)) {
  RemoveTree(Path);
  CreateDirectoryW(Path.c_str(), NULL);
}

TempFolder::~TempFolder() { RemoveTree(Path); }

bool ReadWholeFile(const std::wstring &path, std::string *text, DWORD *error) {
  text->clear();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) {
    if (error != NULL) *error = GetLastError();
    return false;
  }
  char buffer[4096];
  DWORD read = 0;
  while (ReadFile(file, buffer, sizeof buffer, &read, NULL) && read > 0) text->append(buffer, read);
  CloseHandle(file);
  return true;
}

std::string ReadText(const std::wstring &path) {
  std::string text;
  DWORD error = 0;
  if (!ReadWholeFile(path, &text, &error)) return "<error " + std::to_string(error) + ">";
  return text;
}

bool Opens(const std::wstring &path) {
  std::string text;
  return ReadWholeFile(path, &text);
}

bool WriteText(const std::wstring &path, const std::string &text) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool whole = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, NULL) &&
               written == text.size();
  CloseHandle(file);
  return whole;
}

bool Exists(const std::wstring &path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool NothingAt(const std::wstring &path) {
  if (Exists(path)) return false;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    return false;
  }
  // Must directly follow the failed search, before another call changes the last-error value. A
  // missing parent folder gives ERROR_PATH_NOT_FOUND, so the answer there is false.
  return GetLastError() == ERROR_FILE_NOT_FOUND;
}

std::wstring Quote(const std::wstring &argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
  std::wstring quoted = L"\"";
  // Length of the current run of backslashes, held back until the next character shows whether to
  // double it. For a\"b the run is 1, so three backslashes and the quote are written; for a\b c it
  // is written unchanged.
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    // Backslashes count only before a quote: doubled there, and the quote
    // escaped, so that the runtime gives both back as they were.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    quoted += c;
    backslashes = 0;
  }
  // Doubled before the closing quote, which must stay a closing quote.
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

}  // namespace vsstest
