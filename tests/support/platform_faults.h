// Platform calls of the shipped vssshare.dll, seen and failed on demand.
//
// Every function the library imports from KERNEL32, ADVAPI32 and ole32 gets a
// hook with its own signature in the library's import table. A hook counts the
// call, records the arguments that checks need, keeps the balance of handles,
// views, heap blocks and COM initialisations, and either calls the original or,
// when a fault is armed for it, fails the way that function fails:
//   BOOL (and BOOLEAN) functions          FALSE
//   QueryDosDeviceW                       0
//   handle / pointer functions            NULL (HeapAlloc, MapViewOfFile, Create*/Open*...)
//   WaitForSingleObject                   WAIT_FAILED
//   CoInitializeEx, CoInitializeSecurity  the armed value as HRESULT when it is a
//                                         failure code, otherwise E_FAIL
//   GetLastError                          returns the armed value
//   RtlGetVersion                         STATUS_UNSUCCESSFUL
// with the armed value as the thread's last-error value. A failed call has no
// effect: nothing is created, closed, released or defined.
// Functions without a failure form (void ones, SetLastError among them,
// GetCurrentProcess, GetCurrentProcessId, GetSidSubAuthority) are counted
// but cannot be armed.
//
// Only calls made by the hooked module are seen; anything else that ends up
// bound to a hook passes straight through.
#ifndef VSSSHARE_TEST_PLATFORM_FAULTS_H
#define VSSSHARE_TEST_PLATFORM_FAULTS_H

#include <windows.h>
#include <string>
#include <vector>

namespace vsstest {

// Puts the hooks into `vssshare`'s import table and starts counting afresh
// (counts, records and balances are reset; armed faults stay armed).
void InstallPlatformHooks(HMODULE vssshare);

// Loads the library at `path` with the hooks in place before its DllMain runs,
// so that the COM set-up at attach is seen and can be failed too. Returns the
// module, or null with LoadLibraryW's last-error value. Counting starts afresh.
HMODULE LoadLibraryWithHooks(const wchar_t *path);

// Puts the original pointers back into the import table of a module that
// stays loaded.
void RemovePlatformHooks(HMODULE vssshare);

// Call after the hooked module was unloaded: a module loaded later at the same
// address is not taken for it. Counts, records and balances stay readable.
void ForgetPlatformHooks();

// Fails the `nth` call of `function` from now (1 = the next one); with
// `always` also every call after it. Replaces an earlier fault of the same
// function. False for a function that is not hooked or cannot fail.
bool ArmFault(const char *function, int nth, bool always, DWORD lastError);
void ClearFaults();

// Calls of `function` made by the hooked module since counting started,
// failed ones included. -1 for a function that is not hooked.
int CallCount(const char *function);

// The names of all hooked functions, in no particular order.
std::vector<std::string> HookedFunctions();

// One call, as the hooked module made it.
struct CallRecord {
  std::string Function;
  DWORD Args[9];             // arguments as 32-bit values, in order; unused ones 0
  std::string Name;          // CreateMutexA/OpenMutexA/CreateFileMappingA/OpenFileMappingA/
                             // CreateEventA/OpenEventA: the object name; AddAccessAllowedAce:
                             // the SID as "S-1-..."
  bool NameNull;             // the name argument was null
  std::wstring DeviceName;   // DefineDosDeviceW, QueryDosDeviceW
  std::wstring Target;       // DefineDosDeviceW; QueryDosDeviceW: the first target it gave
  bool TargetNull;
  int Inherit;               // CreateMutexA/CreateFileMappingA: -1 without attributes,
                             // otherwise bInheritHandle
  DWORD Result;              // return value as 32 bits (0 for void functions)
  unsigned long Sequence;    // the call's place among all recorded calls, from 1
  DWORD LastError;           // the thread's last-error value when the call returned
  bool Faulted;              // failed by an armed fault
};

// Recorded calls of `function` in call order. Recorded are the calls whose
// arguments say something: DefineDosDeviceW, QueryDosDeviceW, the Create*/Open*
// calls of named objects, MapViewOfFile, UnmapViewOfFile, WaitForSingleObject, ReleaseMutex,
// CloseHandle, HeapAlloc, HeapFree, the security calls and the COM calls.
std::vector<CallRecord> Records(const char *function);

// Resources taken through the hooks and not yet given back.
struct ResourceBalance {
  int Handles;           // from CreateMutexA/OpenMutexA/CreateFileMappingA/OpenFileMappingA/
                         // CreateEventA/OpenEventA/OpenProcessToken, minus CloseHandle of them
  int Views;             // MapViewOfFile minus UnmapViewOfFile
  int HeapBlocks;        // HeapAlloc minus HeapFree
  int ComInits;          // successful CoInitializeEx minus CoUninitialize
  int UnknownReleases;   // CloseHandle/UnmapViewOfFile/HeapFree of something not
                         // taken through the hooks (a double release, say)
};
ResourceBalance Balance();

// Handles the library got from CreateEventA (its proofs of life) and has not
// closed since.
std::vector<HANDLE> ProofsLeftOpen();

// Windows keeps earlier definitions of a DOS device under a later one and
// brings the earlier one back when the later one is removed; Wine refuses a
// second definition before the first is removed. Hosts emulated as
// LocalSystem follow Windows' rules always (logon_sessions.h). With this
// emulation on, a process in no emulated logon session gets LocalSystem's
// rules for the library's definitions and removals of DOS devices, in the
// global lists that every process of the prefix shares (device_stacks.h): a
// definition over a name pushes a new mapping, a removal takes one out and
// the one below comes back. Its look-ups give the whole list, the current
// mapping first, as XP's do. Off by default.
void EmulateDeviceStacking(bool on);
// Forgets the earlier mappings of every list (Wine's names are left alone).
void ClearDeviceStack();

// With emulation on, IsWow64Process tells the library it is a 32-bit process
// on 64-bit Windows, which Wine's 32-bit prefix cannot be. Off by default.
void EmulateWow64(bool on);

}  // namespace vsstest

#endif
