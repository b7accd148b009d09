// Small things most tests need: the "0:" device, the shared record as another
// process sees it, and the shipped library loaded into the test process.
#ifndef VSSSHARE_TEST_HELPERS_H
#define VSSSHARE_TEST_HELPERS_H

#include <windows.h>
#include <stdint.h>
#include <string>

namespace vsstest {

// Full path of `file` in the folder of the running program (tests/bin).
std::wstring BesideThisProgram(const wchar_t *file);

// The first target of "0:" as QueryDosDeviceW reports it; empty when "0:" is
// not defined.
std::wstring QueryExposureDevice();
// The same for any DOS device name, such as "X:".
std::wstring QueryDosName(const wchar_t *name);

// Removes every definition of "0:" a former test may have left behind, and
// empties the emulated definition stack. True when "0:" is undefined after.
bool RemoveStrayExposureDevice();

// The coordination record, read by name through a mapping of the test's own.
struct SharedRecordView {
  bool Present;    // the section exists
  uint32_t Count;  // UserCount, offset 0
  uint8_t Letter;  // DriveLetter, offset 4
};
// `global` reads "Global\VSSShared04", otherwise "VSSShared04".
SharedRecordView ReadSharedRecord(bool global);
// Overwrites the two fields of an existing record (a crashed process's
// leftovers, say). False when the section does not exist.
bool WriteSharedRecord(bool global, uint32_t count, uint8_t letter);

// vssshare.dll beside the test program, loaded into the test process. Each
// load after an unload starts from fresh library state, because the module
// is unmapped in between (Unload checks that).
class VssShareLibrary {
 public:
  typedef int32_t(__cdecl *InitFunction)(int32_t mode);
  typedef int32_t(__cdecl *StartFunction)(char letter, wchar_t *devicePath);
  typedef int32_t(__cdecl *StatusFunction)(char *letter, int32_t *count);
  typedef int32_t(__cdecl *EndFunction)(void);

  VssShareLibrary();
  ~VssShareLibrary();  // unloads when loaded

  // With `hooks`, loads through LoadLibraryWithHooks (platform_faults.h), so
  // that faults and counts cover the library from DllMain on. False when the
  // library or one of its four exports cannot be had (nothing stays loaded).
  bool Load(bool hooks = true);
  // FreeLibrary, which runs the library's detach. True when the module is no
  // longer mapped afterwards.
  bool Unload();
  bool Loaded() const { return Module != NULL; }

  HMODULE Module;
  InitFunction Init;
  StartFunction Start;
  StatusFunction Status;
  EndFunction End;

 private:
  bool Hooked;
  VssShareLibrary(const VssShareLibrary &);
  VssShareLibrary &operator=(const VssShareLibrary &);
};

}  // namespace vsstest

#endif
