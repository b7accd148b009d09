// vssshare.dll, loaded at run time from snaprun's own folder.
//
// Only the full path in snaprun's folder is tried: a bare name would also be
// looked for in the current folder and along PATH, where anyone who can write
// a file could plant a DLL of that name and have it run with snaprun's rights
// (usually an administrator's).
#include "library.h"
#include <windows.h>

namespace {

// Long enough for any path Windows can report.
const DWORD kPathChars = 32768;
wchar_t path[kPathChars];

// The full path of vssshare.dll in snaprun's folder, in `path`.
bool MakeLibraryPath() {
  static const wchar_t kName[] = L"vssshare.dll";
  DWORD length = GetModuleFileNameW(NULL, path, kPathChars);
  // XP cuts a path that does not fit without terminating it.
  if (length == 0 || length >= kPathChars) return false;
  DWORD slash = length;
  while (slash > 0 && path[slash - 1] != L'\\' && path[slash - 1] != L'/') slash--;
  if (slash == 0 || slash + sizeof kName / sizeof kName[0] > kPathChars) return false;
  lstrcpyW(path + slash, kName);
  return true;
}

bool Find(HMODULE module, const char *name, FARPROC *function, Line *problem) {
  *function = GetProcAddress(module, name);
  if (*function != NULL) return true;
  problem->Add(path).Add(L" has no function ");
  for (; *name != 0; name++) problem->Add(static_cast<wchar_t>(*name));
  problem->Add(L"; install the vssshare.dll that came with snaprun.exe");
  return false;
}

template <typename Function>
bool FindFunction(HMODULE module, const char *name, Function *function, Line *problem) {
  FARPROC found = NULL;
  if (!Find(module, name, &found, problem)) return false;
  *function = reinterpret_cast<Function>(reinterpret_cast<void *>(found));
  return true;
}

}  // namespace

bool LoadVssShare(VssShare *library, Line *problem) {
  if (!MakeLibraryPath()) {
    problem->Add(L"cannot tell which folder snaprun.exe is in, to load vssshare.dll from it");
    return false;
  }
  HMODULE module = LoadLibraryW(path);
  if (module == NULL) {
    DWORD error = GetLastError();
    problem->Add(L"cannot load ").Add(path).Add(L": ").AddSystemMessage(error);
    // The file is there, so what is missing is a DLL it needs.
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES)
      problem->Add(L"; a DLL that vssshare.dll needs is missing (vssapi.dll comes with the Volume "
                   L"Shadow Copy service)");
    else
      problem->Add(L"; vssshare.dll must be in the same folder as snaprun.exe");
    return false;
  }
  // Stays loaded until exit: unloading would end the shares this process holds.
  return FindFunction(module, "VSS_Init", &library->Init, problem) &&
         FindFunction(module, "VSS_Start", &library->Start, problem) &&
         FindFunction(module, "VSS_Status", &library->Status, problem) &&
         FindFunction(module, "VSS_End", &library->End, problem);
}
