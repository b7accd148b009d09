// Files, folders and command lines for the tests that run real programs and
// look at what they leave on disk: a temporary folder that goes with all it
// holds, whole files read and written, an argument quoted for a command line.
#ifndef VSSSHARE_TEST_FILES_H
#define VSSSHARE_TEST_FILES_H

#include <windows.h>

#include <string>

namespace vsstest {

// "<program>-<pid>-<what>-<n>", the program being the running test's file
// name without ".exe": no other process and no earlier call uses it, and a
// folder or object left behind says which test made it. For temporary
// folders and files and for the names of events.
std::wstring UniqueName(const wchar_t *what);

// Deletes `folder` (no trailing backslash) with every file and folder below
// it, as far as it can; nothing there is no failure.
void RemoveTree(const std::wstring &folder);

// A new folder in the temporary folder, removed with everything in it.
class TempFolder {
 public:
  // Named UniqueName(L"folder").
  TempFolder();
  // Named `name`, for a test that must know the name: a folder of that name
  // an earlier run left goes first.
  explicit TempFolder(const std::wstring &name);
  ~TempFolder();

  // `name`, a path relative to the folder, inside it.
  std::wstring File(const std::wstring &name) const { return Path + L"\\" + name; }

  std::wstring Path;  // the full path, without a trailing backslash

  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
};

// The whole file into `*text`, opened shared with writers (a child may
// still have it open). False when it cannot be opened, `*text` then empty
// and `*error` (when given) the reason.
bool ReadWholeFile(const std::wstring &path, std::string *text, DWORD *error = NULL);

// The file's bytes, or "<error N>" when it cannot be opened: a comparison of
// contents then says why in its failure message.
std::string ReadText(const std::wstring &path);

// The file can be opened for reading.
bool Opens(const std::wstring &path);

// `text` as the file's whole content, replacing any file there; true when all
// of it was written.
bool WriteText(const std::wstring &path, const std::string &text);

// A file or a folder is at `path`.
bool Exists(const std::wstring &path);

// Nothing at all at `path`, not even a link whose target is gone: Wine's find
// functions still see one (ERROR_NO_MORE_FILES rather than
// ERROR_FILE_NOT_FOUND), though opening it fails.
bool NothingAt(const std::wstring &path);

// `argument` as one argument of a command line, quoted only where the
// Microsoft C runtime would otherwise read it back differently (empty, or
// with a blank or a quote in it).
std::wstring Quote(const std::wstring &argument);

}  // namespace vsstest

#endif
