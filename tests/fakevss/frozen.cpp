// Frozen copies: a real point-in-time copy of a folder standing for the
// volume, reachable through "0:" while the shadow copy lives.
//
// Wine cannot open files through the kernel device the library defines "0:"
// to, but it resolves a drive name such as "0:" through an entry of that name
// in the prefix's dosdevices folder, whatever the object namespace says. So
// the copy is made into a snapshot folder of the stand-in's own (next to
// dosdevices, outside every drive), and dosdevices/0: is made a symbolic link
// to it. The library's own definition of "0:" stays as it is, and
// QueryDosDeviceW still reports it.
//
// Under Wine 8 a Windows program cannot make or remove that link itself:
// CreateSymbolicLinkW is a stub that returns TRUE and makes nothing, and
// deleting, renaming or removing through the link works on its target (a
// delete-on-close open of the link removed the target folder). Wine does run
// a Unix program handed to CreateProcessW, forking and executing it, but
// gives back no process handle; so ln and rm make and remove the link, and
// the stand-in waits, bounded, until it sees their effect. Everything else
// (copies, the snapshot folder, checks) is done with Windows calls.
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>
#include "fakevss_internal.h"

namespace fakevss {
namespace {

// A helper that has not done its work in this long has failed; it never
// comes near this when all is well.
const DWORD kHelperLimitMs = 30000;
const DWORD kPollMs = 2;

typedef char *(CDECL *UnixNameFunction)(const WCHAR *);
typedef WCHAR *(CDECL *DosNameFunction)(const char *);

// Where the link and the snapshot folders live, as Unix paths for the
// helpers and as paths this process opens.
struct Places {
  bool Found;               // only under Wine
  std::string LinkUnix;     // <prefix>/dosdevices/0:
  std::wstring Link;
  std::string DosDevicesUnix;  // <prefix>/dosdevices, for the links of drive letters
  std::wstring DosDevices;
  std::string StoreUnix;    // <prefix>/fakevss-frozen
  std::wstring Store;
  std::wstring LinkProgram;   // /bin/ln
  std::wstring RemoveProgram; // /bin/rm
};

std::wstring DosName(DosNameFunction toDos, const std::string &unixPath) {
  WCHAR *name = toDos(unixPath.c_str());
  if (name == NULL) return std::wstring();
  std::wstring copy = name;
  HeapFree(GetProcessHeap(), 0, name);
  return copy;
}

Places FindPlaces() {
  Places places;
  places.Found = false;
  HMODULE kernel = GetModuleHandleA("kernel32.dll");
  UnixNameFunction toUnix = reinterpret_cast<UnixNameFunction>(
      reinterpret_cast<void *>(GetProcAddress(kernel, "wine_get_unix_file_name")));
  DosNameFunction toDos = reinterpret_cast<DosNameFunction>(
      reinterpret_cast<void *>(GetProcAddress(kernel, "wine_get_dos_file_name")));
  if (toUnix == NULL || toDos == NULL) return places;
  // Wine names C:\ by its drive entry, "<prefix>/dosdevices/c:/", without
  // following the link to drive_c.
  char *drive = toUnix(L"C:\\");
  if (drive == NULL) return places;
  std::string root = drive;
  HeapFree(GetProcessHeap(), 0, drive);
  const std::string entry = "/dosdevices/c:/";
  if (root.size() <= entry.size() || _stricmp(root.c_str() + root.size() - entry.size(), entry.c_str()) != 0)
    return places;
  std::string prefix = root.substr(0, root.size() - entry.size());
  std::wstring dosDevices = DosName(toDos, prefix + "/dosdevices");
  std::wstring prefixFolder = DosName(toDos, prefix);
  places.LinkProgram = DosName(toDos, "/bin/ln");
  places.RemoveProgram = DosName(toDos, "/bin/rm");
  if (dosDevices.empty() || prefixFolder.empty() || places.LinkProgram.empty() || places.RemoveProgram.empty())
    return places;
  places.LinkUnix = prefix + "/dosdevices/0:";
  places.Link = dosDevices + L"\\0:";
  places.DosDevicesUnix = prefix + "/dosdevices";
  places.DosDevices = dosDevices;
  places.StoreUnix = prefix + "/fakevss-frozen";
  places.Store = prefixFolder + L"\\fakevss-frozen";
  places.Found = true;
  return places;
}

const Places &ThePlaces() {
  static Places places = FindPlaces();
  return places;
}

bool Exists(const std::wstring &path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring Wide(const std::string &text) {
  int chars = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, NULL, 0);
  std::wstring wide(chars > 0 ? chars : 1, L'\0');
  if (chars > 0) MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &wide[0], chars);
  wide.resize(wcslen(wide.c_str()));
  return wide;
}

// One argument as Wine splits a command line for a Unix program (the
// Microsoft C runtime's rules).
std::wstring Quoted(const std::wstring &argument) {
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      backslashes++;
      continue;
    }
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    quoted += c;
    backslashes = 0;
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

// Starts a Unix program. Wine hands back no process to wait for, so the
// caller waits for what the program does.
bool StartUnixProgram(const std::wstring &program, const std::vector<std::string> &arguments, DWORD *error) {
  std::wstring commandLine = Quoted(program);
  for (const std::string &argument : arguments) commandLine += L" " + Quoted(Wide(argument));
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  memset(&process, 0, sizeof process);
  if (!CreateProcessW(program.c_str(), &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
    *error = GetLastError();
    return false;
  }
  // For a Unix program Wine hands back no process, and what it leaves in
  // hThread is no handle of ours: closing it could close one that is.
  if (process.hProcess != NULL) {
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  return true;
}

template <typename Condition>
bool WaitFor(Condition done) {
  for (DWORD waited = 0;; waited += kPollMs) {
    if (done()) return true;
    if (waited >= kHelperLimitMs) return false;
    Sleep(kPollMs);
  }
}

bool FileIdentity(const std::wstring &path, BY_HANDLE_FILE_INFORMATION *information) {
  HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            NULL, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, NULL);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool got = GetFileInformationByHandle(file, information) != FALSE;
  CloseHandle(file);
  return got;
}

// The dosdevices entry of drive `letter` ('a'..'z'), as a Unix path for the
// helpers and as a path this process opens.
std::string LetterLinkUnix(wchar_t letter) {
  return ThePlaces().DosDevicesUnix + "/" + static_cast<char>(letter) + ":";
}
std::wstring LetterLink(wchar_t letter) { return ThePlaces().DosDevices + L"\\" + letter + L":"; }

// Whether the dosdevices entry `linkPath` leads to `folder` (opening follows the link).
bool LinkLeadsTo(const std::wstring &linkPath, const std::wstring &folder) {
  BY_HANDLE_FILE_INFORMATION link, target;
  return FileIdentity(linkPath, &link) && FileIdentity(folder, &target) &&
         link.dwVolumeSerialNumber == target.dwVolumeSerialNumber && link.nFileIndexHigh == target.nFileIndexHigh &&
         link.nFileIndexLow == target.nFileIndexLow;
}

bool SamePath(const std::wstring &a, const std::wstring &b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

// Copies the files and folders of `from` into the new folder `to`. Folders
// that are links are left out, so that a link back up (as in dosdevices)
// cannot make the copy endless; so is the stand-in's own store.
bool CopyTree(const std::wstring &from, const std::wstring &to, int *files, std::string *failure) {
  if (!CreateDirectoryW(to.c_str(), NULL)) {
    *failure = "cannot make " + FormatWide(to.c_str()) + " (error " + std::to_string(GetLastError()) + ")";
    return false;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((from + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_NO_MORE_FILES) return true;
    *failure = "cannot list " + FormatWide(from.c_str()) + " (error " + std::to_string(error) + ")";
    return false;
  }
  bool copied = true;
  do {
    std::wstring name = found.cFileName;
    if (name == L"." || name == L"..") continue;
    std::wstring source = from + L"\\" + name;
    if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || SamePath(source, ThePlaces().Store)) continue;
      copied = CopyTree(source, to + L"\\" + name, files, failure);
    } else if (CopyFileW(source.c_str(), (to + L"\\" + name).c_str(), TRUE)) {
      ++*files;
    } else {
      *failure = "cannot copy " + FormatWide(source.c_str()) + " (error " + std::to_string(GetLastError()) + ")";
      copied = false;
    }
  } while (copied && FindNextFileW(search, &found));
  FindClose(search);
  return copied;
}

// Removes a folder of the store and everything in it. It never goes through
// a link: under Wine, deleting through one removes what it leads to.
void RemoveTree(const std::wstring &folder) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = found.cFileName;
      if (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) continue;
      std::wstring path = folder + L"\\" + name;
      if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        RemoveTree(path);
      } else {
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
      }
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  RemoveDirectoryW(folder.c_str());
}

// Makes the dosdevices entry `linkUnix` (seen as `link`) a link to the
// snapshot folder `name` (seen as `folder`), and waits until it leads there.
bool MakeLink(const std::string &name, const std::wstring &folder, const std::string &linkUnix,
              const std::wstring &link, std::string *failure) {
  const Places &places = ThePlaces();
  DWORD error = 0;
  if (!StartUnixProgram(places.LinkProgram, {"-sfn", "--", places.StoreUnix + "/" + name, linkUnix}, &error)) {
    *failure = "cannot run ln (error " + std::to_string(error) + ")";
    return false;
  }
  if (!WaitFor([&] { return LinkLeadsTo(link, folder); })) {
    *failure = "ln did not make the link";
    return false;
  }
  return true;
}

// Removes the dosdevices entry `linkUnix` (seen as `link`, whatever it leads
// to) and waits until it is gone. Only a link that can be seen is removed,
// since only its going can be waited for: rm left running could take the
// next copy's link. A link whose target is gone cannot be seen from here,
// opens nothing, and the next ln -f replaces it.
bool RemoveLinkAt(const std::string &linkUnix, const std::wstring &link, std::string *failure) {
  const Places &places = ThePlaces();
  if (!Exists(link)) return true;
  DWORD error = 0;
  if (!StartUnixProgram(places.RemoveProgram, {"-f", "--", linkUnix}, &error)) {
    *failure = "cannot run rm (error " + std::to_string(error) + ")";
    return false;
  }
  if (!WaitFor([&] { return !Exists(link); })) {
    *failure = "rm did not remove the link";
    return false;
  }
  return true;
}

bool RemoveLink(std::string *failure) { return RemoveLinkAt(ThePlaces().LinkUnix, ThePlaces().Link, failure); }

std::string LetterName(wchar_t letter) { return std::string(1, static_cast<char>(letter - L'a' + 'A')) + ":"; }

std::string Name(const Components *owner) { return "C" + std::to_string(owner->Number); }

}  // namespace

bool FrozenCopiesAvailable() { return ThePlaces().Found; }

bool DosDevicesHasLetter(wchar_t letter) { return ThePlaces().Found && Exists(LetterLink(letter)); }

int FrozenLinkPath(wchar_t *buffer, int size) {
  if (!ThePlaces().Found) return -1;
  const std::wstring &link = ThePlaces().Link;
  int length = static_cast<int>(link.size());
  if (buffer != NULL && size > length) wcscpy(buffer, link.c_str());
  return length;
}

void MakeFrozenCopy(Components *owner) {
  std::wstring source;
  wchar_t letter = 0;
  {
    StateLock lock;
    if (!lock->FrozenOn || lock->Generation != owner->Generation || owner->FrozenFolder != NULL) return;
    source = lock->FrozenSource;
    letter = lock->FrozenLetter;
    if (lock->FrozenLinkOwner != 0) {
      LogLine("FROZEN %s 0: in use by C%ld, no link", Name(owner).c_str(), lock->FrozenLinkOwner);
      return;
    }
    lock->FrozenLinkOwner = owner->Number;  // taken while the copy is made
  }
  const Places &places = ThePlaces();
  char name[48];
  snprintf(name, sizeof name, "copy%ld-%d", owner->Generation, owner->CopyNumber);
  std::wstring folder = places.Store + L"\\" + Wide(name);
  std::string failure;
  int files = 0;
  CreateDirectoryW(places.Store.c_str(), NULL);
  if (Exists(folder)) RemoveTree(folder);  // a crashed run's
  bool made =
      CopyTree(source, folder, &files, &failure) && MakeLink(name, folder, places.LinkUnix, places.Link, &failure);
  // The letter's link, once the copy is there: it is marked before it is
  // made, so that a reset after a crash removes it all the same.
  std::string letterFailure;
  bool letterLinked = false;
  if (made && letter != 0) {
    bool marked = false;
    {
      StateLock lock;
      if (lock->Generation == owner->Generation && lock->FrozenLetterLinked == 0) {
        lock->FrozenLetterLinked = letter;
        marked = true;
      }
    }
    if (!marked)
      letterFailure = "in use by another copy";
    else
      letterLinked = MakeLink(name, folder, LetterLinkUnix(letter), LetterLink(letter), &letterFailure);
    std::string ignored;
    if (marked && !letterLinked && RemoveLinkAt(LetterLinkUnix(letter), LetterLink(letter), &ignored)) {
      StateLock lock;
      if (lock->Generation == owner->Generation && lock->FrozenLetterLinked == letter) lock->FrozenLetterLinked = 0;
    }
  }
  StateLock lock;
  if (!made) {
    RemoveTree(folder);
    if (lock->FrozenLinkOwner == owner->Number) lock->FrozenLinkOwner = 0;
    LogLine("FROZEN %s failed: %s", Name(owner).c_str(), failure.c_str());
    return;
  }
  size_t bytes = (folder.size() + 1) * sizeof(WCHAR);
  owner->FrozenFolder = static_cast<WCHAR *>(HeapAlloc(GetProcessHeap(), 0, bytes));
  if (owner->FrozenFolder != NULL) memcpy(owner->FrozenFolder, folder.c_str(), bytes);
  LogLine("FROZEN %s 0: linked to a copy of %s, %d files", Name(owner).c_str(), FormatWide(source.c_str()).c_str(),
          files);
  if (letterLinked) {
    owner->FrozenLetter = letter;
    LogLine("FROZEN %s %s linked to the same copy", Name(owner).c_str(), LetterName(letter).c_str());
  } else if (letter != 0) {
    LogLine("FROZEN %s %s failed: %s", Name(owner).c_str(), LetterName(letter).c_str(), letterFailure.c_str());
  }
}

void EndFrozenCopy(Components *owner) {
  if (owner->FrozenFolder == NULL) return;
  std::wstring folder = owner->FrozenFolder;
  HeapFree(GetProcessHeap(), 0, owner->FrozenFolder);
  owner->FrozenFolder = NULL;
  {
    // After a reset the link and the store are gone, and the link may be
    // another copy's by now.
    StateLock lock;
    if (lock->Generation != owner->Generation || lock->FrozenLinkOwner != owner->Number) return;
  }
  std::string failure;
  wchar_t letter = owner->FrozenLetter;
  owner->FrozenLetter = 0;
  if (letter != 0) {
    // Before the copy's own link, and its folder, go.
    std::string letterFailure;
    bool letterRemoved = RemoveLinkAt(LetterLinkUnix(letter), LetterLink(letter), &letterFailure);
    StateLock lock;
    if (letterRemoved && lock->Generation == owner->Generation && lock->FrozenLetterLinked == letter)
      lock->FrozenLetterLinked = 0;
    if (letterRemoved)
      LogLine("FROZEN %s %s link removed", Name(owner).c_str(), LetterName(letter).c_str());
    else
      LogLine("FROZEN %s %s failed: %s", Name(owner).c_str(), LetterName(letter).c_str(), letterFailure.c_str());
  }
  bool removed = RemoveLink(&failure);
  // A link that stays keeps its folder, so that it never leads nowhere; the
  // next reset tries again.
  if (removed) {
    RemoveTree(folder);
    RemoveDirectoryW(ThePlaces().Store.c_str());  // only when empty
  }
  StateLock lock;
  if (lock->Generation == owner->Generation && lock->FrozenLinkOwner == owner->Number) lock->FrozenLinkOwner = 0;
  if (removed)
    LogLine("FROZEN %s 0: link and copy removed", Name(owner).c_str());
  else
    LogLine("FROZEN %s failed: %s", Name(owner).c_str(), failure.c_str());
}

void RemoveFrozenLeftovers() {
  const Places &places = ThePlaces();
  if (!places.Found) return;
  wchar_t letter = 0;
  {
    StateLock lock;
    letter = lock->FrozenLetterLinked;
  }
  std::string failure;
  // Only a letter the stand-in linked itself: never a drive of the prefix.
  if (letter >= L'a' && letter <= L'z' && RemoveLinkAt(LetterLinkUnix(letter), LetterLink(letter), &failure)) {
    StateLock lock;
    lock->FrozenLetterLinked = 0;
  }
  if (!Exists(places.Link) && !Exists(places.Store)) return;
  if (RemoveLink(&failure) && Exists(places.Store)) RemoveTree(places.Store);
}

}  // namespace fakevss
