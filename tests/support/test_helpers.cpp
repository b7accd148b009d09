#include "test_helpers.h"
#include "logon_sessions.h"

#include <string.h>

#include "platform_faults.h"

namespace vsstest {

std::wstring BesideThisProgram(const wchar_t *file) {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
  std::wstring folder(path, length);
  size_t slash = folder.find_last_of(L"\\/");
  // The separator is kept, so the file name can be appended directly; a path without one leaves
  // just the file name.
  folder.resize(slash == std::wstring::npos ? 0 : slash + 1);
  return folder + file;
}

std::wstring QueryExposureDevice() { return QueryDosName(L"0:"); }

std::wstring QueryDosName(const wchar_t *name) {
  wchar_t targets[1024];
  if (QueryDosDeviceW(name, targets, 1024) == 0) return std::wstring();
  return std::wstring(targets);  // the first of the NUL-separated targets
}

bool RemoveStrayExposureDevice() {
  ClearDeviceStack();
  ClearSessionDevices();
  // Bounded: under Windows definitions stack, and each removal takes one.
  for (int i = 0; i < 32 && !QueryExposureDevice().empty(); ++i)
    if (!DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"0:", NULL)) break;
  // Asked afresh because the loop can also end at its bound or at a refused removal.
  return QueryExposureDevice().empty();
}

namespace {

template <typename Function>
Function Export(HMODULE module, const char *name) {
  // A missing export stays null through the casts, which Load checks for.
  return reinterpret_cast<Function>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

const char *SectionName(bool global) { return global ? "Global\\VSSShared04" : "VSSShared04"; }

}  // namespace

// Opens the section but never creates it, so looking cannot bring a record into being. Present
// stays false as well when the mapping fails.
SharedRecordView ReadSharedRecord(bool global) {
  SharedRecordView view = {false, 0, 0};
  HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, SectionName(global));
  if (section == NULL) return view;
  const BYTE *record = static_cast<const BYTE *>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 8));
  if (record != NULL) {
    view.Present = true;
    // Bytes 02 00 00 00 43 read as count 2 and letter 0x43, 'C'.
    memcpy(&view.Count, record, sizeof view.Count);
    view.Letter = record[4];
    UnmapViewOfFile(record);
  }
  CloseHandle(section);
  return view;
}

bool WriteSharedRecord(bool global, uint32_t count, uint8_t letter) {
  HANDLE section = OpenFileMappingA(FILE_MAP_WRITE, FALSE, SectionName(global));
  if (section == NULL) return false;
  BYTE *record = static_cast<BYTE *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 8));
  if (record != NULL) {
    memcpy(record, &count, sizeof count);
    record[4] = letter;
    UnmapViewOfFile(record);
  }
  CloseHandle(section);
  // Only the pointer's value is tested here; the view itself is already unmapped.
  return record != NULL;
}

VssShareLibrary::VssShareLibrary()
    : Module(NULL), Init(NULL), Start(NULL), Status(NULL), End(NULL), Hooked(false) {}

VssShareLibrary::~VssShareLibrary() { Unload(); }

bool VssShareLibrary::Load(bool hooks) {
  if (Module != NULL) return false;
  std::wstring path = BesideThisProgram(L"vssshare.dll");
  Module = hooks ? LoadLibraryWithHooks(path.c_str()) : LoadLibraryW(path.c_str());
  if (Module == NULL) return false;
  // Set before the exports are checked, so that the Unload on failure also forgets the hooks.
  Hooked = hooks;
  Init = Export<InitFunction>(Module, "VSS_Init");
  Start = Export<StartFunction>(Module, "VSS_Start");
  Status = Export<StatusFunction>(Module, "VSS_Status");
  End = Export<EndFunction>(Module, "VSS_End");
  if (Init == NULL || Start == NULL || Status == NULL || End == NULL) {
    Unload();
    return false;
  }
  return true;
}

bool VssShareLibrary::Unload() {
  if (Module == NULL) return true;
  std::wstring path = BesideThisProgram(L"vssshare.dll");
  FreeLibrary(Module);
  Module = NULL;
  Init = NULL;
  Start = NULL;
  Status = NULL;
  End = NULL;
  // The full path singles out this copy of the library. The handle is still found if another
  // reference keeps the module mapped, and the hooks are then not forgotten.
  bool unmapped = GetModuleHandleW(path.c_str()) == NULL;
  if (Hooked && unmapped) ForgetPlatformHooks();
  Hooked = false;
  return unmapped;
}

}  // namespace vsstest
