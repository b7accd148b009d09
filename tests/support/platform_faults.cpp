/*
 * Puts hooks in front of the platform functions that one loaded module imports, so that a test can
 * count and record its calls, make a chosen one fail and see what was taken but not given back.
 * Most hooks go through Run, RunAs or RunVoid, where Enter tells from the return address whether
 * the hooked module is calling and whether an armed fault is due; the hook then updates the
 * tallies and keeps a record. This state lives in one HookState behind S(). InstallPlatformHooks
 * or LoadLibraryWithHooks has to come first, because they save the original functions the hooks
 * call. Resetting the counts leaves armed faults in place.
 */
#include "platform_faults.h"

#include <objbase.h>
#include <sddl.h>
#include <string.h>
#include <wchar.h>

#include <set>

#include "device_stacks.h"
#include "iat_patch.h"
#include "logon_sessions.h"

// The hooks' own return address: the call site inside the hooked module.
#define VSSTEST_CALLER __builtin_return_address(0)

namespace vsstest {
namespace {

// The index shared by kNames, kHooks and the per-function arrays of HookState, so a new function
// goes at the same position in all three lists. F_CopySid is 1, for example: kNames[1] is
// "CopySid" and kHooks[1] holds Hook_CopySid.
enum Fn {
  F_AddAccessAllowedAce, F_CopySid, F_GetSidSubAuthority, F_GetTokenInformation, F_InitializeAcl,
  F_InitializeSecurityDescriptor, F_InitializeSid, F_OpenProcessToken, F_SetSecurityDescriptorDacl,
  F_SystemFunction036, F_CloseHandle, F_CreateEventA, F_CreateFileMappingA, F_CreateFileW, F_CreateMutexA,
  F_DefineDosDeviceW, F_DeleteCriticalSection, F_EnterCriticalSection, F_FreeLibrary,
  F_GetCurrentProcess, F_GetCurrentProcessId, F_GetLastError, F_GetModuleHandleA,
  F_GetProcAddress, F_GetProcessHeap, F_GetVolumeInformationW, F_HeapAlloc, F_HeapFree, F_InitializeCriticalSection,
  F_IsWow64Process, F_LeaveCriticalSection, F_LoadLibraryA, F_MapViewOfFile, F_OpenEventA,
  F_OpenFileMappingA, F_OpenMutexA, F_QueryDosDeviceW, F_ReleaseMutex, F_SetLastError, F_Sleep, F_TlsGetValue, F_UnmapViewOfFile,
  F_VirtualProtect, F_VirtualQuery, F_WaitForSingleObject, F_NtQueryObject, F_RtlGetVersion, F_CoInitializeEx,
  F_CoInitializeSecurity, F_CoUninitialize, F_Count
};

// One armed failure of one function, set by ArmFault and used up by Enter. Arming the same
// function again replaces it.
struct Fault {
  bool Armed;
  int Remaining;  // calls until the failing one, that one included
  bool Always;
  // What the failed call leaves as its last error. The two COM hooks that can fail read it as an
  // HRESULT instead (FaultHresult).
  DWORD LastError;
};

// Never destroyed: the library's detach may run after the host's static
// destructors (a host that returns from main while the library is loaded).
struct HookState {
  CRITICAL_SECTION Lock;
  // The function each hook calls on to. It has to be filled in before the module can reach the
  // hook.
  void *Original[F_Count];
  long Calls[F_Count];
  Fault Faults[F_Count];
  // Whether the module's import was found and replaced, so that RemovePlatformHooks writes back
  // just those entries.
  bool Patched[F_Count];
  // In the order in which the hooks kept them, which is the order the calls finished, not the
  // order they began.
  std::vector<CallRecord> Records;
  // Handles the module was given and has not closed. Views and Blocks do the same for mapped views
  // and heap blocks.
  std::set<HANDLE> Handles;
  std::set<void *> Views;
  std::set<void *> Blocks;
  // Successful CoInitializeEx calls minus CoUninitialize calls; it goes below zero when there are
  // more of the latter.
  int ComInits;
  // Successful releases of something that is not in its set, such as a handle taken before the
  // last ResetCounting or through a function that has no hook here.
  int UnknownReleases;
  // Calls from an address in this range count as the module's own; see FromTarget.
  UINT_PTR Base, Size;           // the hooked module's image, 0 when none
  wchar_t LoadingName[MAX_PATH]; // file name of a module being loaded with hooks
  bool EmulateStacking;
  bool EmulateWow64;
  HookState() : Original(), Calls(), Faults(), Patched(), ComInits(0), UnknownReleases(0), Base(0),
                Size(0), LoadingName(), EmulateStacking(false), EmulateWow64(false) {
    InitializeCriticalSection(&Lock);
  }
};

// Built at first use and kept at one address, so a reference to it stays valid for as long as the
// process runs.
HookState &S() {
  static HookState *state = new HookState;
  return *state;
}

// Holds the state's lock until the end of the block. The hooks let go of it before they call the
// platform function, so a long wait or sleep in one thread does not stop the hooks of the others.
struct Locked {
  Locked() { EnterCriticalSection(&S().Lock); }
  ~Locked() { LeaveCriticalSection(&S().Lock); }
};

// Enough for any test; a stress run keeps counting but stops recording.
const size_t kMaxRecords = 20000;

// A module handle is the address its image is mapped at, so the size can be read from the PE
// headers in memory. The module has to be loaded already.
UINT_PTR ImageSize(HMODULE module) {
  const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(module);
  const IMAGE_NT_HEADERS *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(
      reinterpret_cast<const BYTE *>(module) + dos->e_lfanew);
  return nt->OptionalHeader.SizeOfImage;
}

// "C:\dir\a.dll" gives "a.dll", a path without a separator gives the whole string, and one that
// ends in a separator gives an empty one. The result points into `path` and lives no longer than
// it does.
const wchar_t *FileNamePart(const wchar_t *path) {
  const wchar_t *name = path;
  for (const wchar_t *p = path; *p != 0; ++p)
    if (*p == L'\\' || *p == L'/') name = p + 1;
  return name;
}

// True when `caller` lies in the hooked module. While a module is being
// loaded with hooks its address is not known yet: the caller's module is
// looked up by file name, and taken as the hooked one when it matches.
bool FromTarget(void *caller) {
  HookState &s = S();
  UINT_PTR address = reinterpret_cast<UINT_PTR>(caller);
  // One unsigned comparison checks both ends of the range. With Base 0x10000000 and Size 0x5000,
  // the address 0x10004FFF gives 0x4FFF and matches, while an address below Base wraps round to a
  // huge number and does not.
  if (s.Base != 0 && address - s.Base < s.Size) return true;
  Locked lock;
  // No load is under way, so a caller outside the known range is some other module.
  if (s.LoadingName[0] == 0) return false;
  HMODULE module = NULL;
  // The flag for an unchanged reference count keeps this look-up from holding the module in
  // memory. It fails for an address that lies in no module.
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          static_cast<LPCWSTR>(caller), &module))
    return false;
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
  // A result of MAX_PATH means that the path was cut off, so its file name could not be compared
  // reliably.
  if (length == 0 || length >= MAX_PATH || _wcsicmp(FileNamePart(path), s.LoadingName) != 0)
    return false;
  // Remembered, so the module's next calls during its own attach are settled by the range check
  // above.
  s.Base = reinterpret_cast<UINT_PTR>(module);
  s.Size = ImageSize(module);
  return true;
}

// One hooked call: whether the hooked module made it and whether it fails.
struct Gate {
  bool Ours;
  bool Fail;
  DWORD FaultError;
};

// The one place where calls are counted and faults are used up. A call from another module leaves
// both alone, so it cannot spend a fault meant for the hooked one. A call that is made to fail is
// counted too.
Gate Enter(Fn fn, void *caller) {
  Gate gate = {false, false, 0};
  if (!FromTarget(caller)) return gate;
  gate.Ours = true;
  Locked lock;
  HookState &s = S();
  ++s.Calls[fn];
  Fault &fault = s.Faults[fn];
  if (fault.Armed) {
    // With a fault armed for the third call, the first call lowers Remaining from 3 to 2, the
    // second to 1, and the third finds 1 and fails.
    if (fault.Remaining > 1) {
      --fault.Remaining;
    } else {
      gate.Fail = true;
      gate.FaultError = fault.LastError;
      // A fault that is not Always works once. With Always, Armed stays set and Remaining stays at
      // 1, so the following calls fail as well until ClearFaults.
      if (!fault.Always) fault.Armed = false;
    }
  }
  return gate;
}

// What a hook gets back from Run, RunAs or RunVoid. It does its bookkeeping when Ours is set and
// may still change Result before it builds the record; Return comes last.
template <typename R>
struct Outcome {
  bool Ours;
  bool Faulted;
  R Result;
  DWORD LastError;
  // The caller sees the last-error value the call left, whatever the
  // bookkeeping in between did to it.
  R Return() const {
    SetLastError(LastError);
    return Result;
  }
};

// These overloads turn each argument or result into the DWORD a record stores. Of a pointer or
// handle only the low 32 bits are kept.
template <typename T>
DWORD AsDword(T *value) { return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(value)); }
template <typename T>
DWORD AsDword(const T *value) { return static_cast<DWORD>(reinterpret_cast<UINT_PTR>(value)); }
inline DWORD AsDword(DWORD value) { return value; }
inline DWORD AsDword(int value) { return static_cast<DWORD>(value); }
inline DWORD AsDword(long value) { return static_cast<DWORD>(value); }
inline DWORD AsDword(unsigned value) { return value; }
inline DWORD AsDword(TOKEN_INFORMATION_CLASS value) { return static_cast<DWORD>(value); }

// Calls `function` unless the gate fails the call. The last-error value
// the caller had is what the function sees.
template <typename R, typename... A>
Outcome<R> RunAs(Fn fn, void *caller, R(WINAPI *function)(A...), R failValue, A... args) {
  // Read before Enter, whose locking and module look-up may change the thread's last error.
  DWORD entryError = GetLastError();
  Gate gate = Enter(fn, caller);
  Outcome<R> outcome;
  outcome.Ours = gate.Ours;
  outcome.Faulted = gate.Fail;
  // The platform function is not called at all here, so nothing is created or released and the
  // caller's output buffers stay as they were.
  if (gate.Fail) {
    outcome.Result = failValue;
    outcome.LastError = gate.FaultError;
  } else {
    SetLastError(entryError);
    outcome.Result = function(args...);
    // Has to be the very next call, before the hook's records and sets can disturb the value.
    outcome.LastError = GetLastError();
  }
  return outcome;
}

// The same with the original function.
template <typename R, typename... A>
Outcome<R> Run(Fn fn, void *caller, R failValue, A... args) {
  // The function's type is put together from the argument types the hook passes. They have to
  // match the platform function's parameters, or a 32-bit stdcall call would leave the stack
  // unbalanced; hence the casts in some hooks.
  typedef R(WINAPI * Original)(A...);
  return RunAs<R, A...>(fn, caller, reinterpret_cast<Original>(S().Original[fn]), failValue, args...);
}

// For functions without a result. gate.Fail is ignored, which fits because the hooks that use this
// have CanFail false and ArmFault refuses them. The Outcome with result 0 is there for Return and
// for a record.
template <typename... A>
Outcome<int> RunVoid(Fn fn, void *caller, A... args) {
  typedef void(WINAPI * Original)(A...);
  DWORD entryError = GetLastError();
  Gate gate = Enter(fn, caller);
  SetLastError(entryError);
  reinterpret_cast<Original>(S().Original[fn])(args...);
  Outcome<int> outcome = {gate.Ours, false, 0, GetLastError()};
  return outcome;
}

// In the order of Fn. Besides naming the records, these are the import names PatchAll looks for. A
// list that is too short would still compile and leave null pointers at its end, which Find would
// hand to strcmp.
const char *const kNames[F_Count] = {
  "AddAccessAllowedAce", "CopySid", "GetSidSubAuthority", "GetTokenInformation", "InitializeAcl",
  "InitializeSecurityDescriptor", "InitializeSid", "OpenProcessToken", "SetSecurityDescriptorDacl",
  "SystemFunction036", "CloseHandle", "CreateEventA", "CreateFileMappingA", "CreateFileW", "CreateMutexA",
  "DefineDosDeviceW", "DeleteCriticalSection", "EnterCriticalSection", "FreeLibrary",
  "GetCurrentProcess", "GetCurrentProcessId", "GetLastError", "GetModuleHandleA",
  "GetProcAddress", "GetProcessHeap", "GetVolumeInformationW", "HeapAlloc", "HeapFree", "InitializeCriticalSection",
  "IsWow64Process", "LeaveCriticalSection", "LoadLibraryA", "MapViewOfFile", "OpenEventA",
  "OpenFileMappingA", "OpenMutexA", "QueryDosDeviceW", "ReleaseMutex", "SetLastError", "Sleep", "TlsGetValue", "UnmapViewOfFile",
  "VirtualProtect", "VirtualQuery", "WaitForSingleObject", "NtQueryObject", "RtlGetVersion", "CoInitializeEx",
  "CoInitializeSecurity", "CoUninitialize"};

template <typename... A>
CallRecord NewRecord(Fn fn, bool faulted, DWORD result, DWORD lastError, A... args) {
  CallRecord record;
  record.Function = kNames[fn];
  // The extra 0 keeps the array from being empty for a function without arguments, such as
  // CoUninitialize.
  const DWORD values[] = {AsDword(args)..., 0};
  // A record has nine argument slots, as many as CoInitializeSecurity needs. CloseHandle fills the
  // first and leaves eight at 0.
  for (size_t i = 0; i < 9; ++i) record.Args[i] = i < sizeof...(A) ? values[i] : 0;
  // Defaults for functions that have no name, target or security attributes; a hook that has them
  // sets these afterwards.
  record.NameNull = true;
  record.TargetNull = true;
  record.Inherit = -1;
  record.Result = result;
  record.LastError = lastError;
  record.Faulted = faulted;
  return record;
}

// Takes the result from the outcome as it is now, so a hook that replaces o.Result has to do so
// before this call.
template <typename R, typename... A>
CallRecord NewRecord(Fn fn, const Outcome<R> &outcome, A... args) {
  return NewRecord(fn, outcome.Faulted, AsDword(outcome.Result), outcome.LastError, args...);
}

void Keep(const CallRecord &record) {
  Locked lock;
  if (S().Records.size() >= kMaxRecords) return;
  S().Records.push_back(record);
  // Numbered from 1 under the same lock as the insertion, so two records never share a number and
  // the later one has the higher. ProofsLeftOpen relies on this. Beyond kMaxRecords nothing is
  // added, while counts and tallies go on.
  S().Records.back().Sequence = static_cast<unsigned long>(S().Records.size());
}

// A null name and an empty one both leave Name empty; NameNull tells them apart.
void SetName(CallRecord *record, const char *name) {
  record->NameNull = name == NULL;
  if (name != NULL) record->Name = name;
}

void SetInherit(CallRecord *record, const SECURITY_ATTRIBUTES *attributes) {
  // -1 for no attributes, 1 for an inheritable handle and 0 for one that is not.
  record->Inherit = attributes == NULL ? -1 : (attributes->bInheritHandle ? 1 : 0);
}

// Gives text such as "S-1-5-18", and an empty string for a null or invalid SID. The system
// allocates the text with LocalAlloc, so it is copied and then given to LocalFree.
std::string SidText(PSID sid) {
  if (sid == NULL || !IsValidSid(sid)) return std::string();
  char *text = NULL;
  if (!ConvertSidToStringSidA(sid, &text)) return std::string();
  std::string result(text);
  LocalFree(text);
  return result;
}

void TakeHandle(HANDLE handle) {
  // Lets the callers pass on the null result of a failed call. INVALID_HANDLE_VALUE is not
  // filtered here; Hook_CreateFileW checks for it itself.
  if (handle == NULL) return;
  Locked lock;
  S().Handles.insert(handle);
}

// A call that gives a handle to a named object: the handle counts as taken,
// and the record keeps the name and, for a create, whether the handle is
// inheritable (without attributes it stays "not given").
void KeepNamedHandle(CallRecord record, HANDLE handle, const char *name,
                     const SECURITY_ATTRIBUTES *attributes = NULL) {
  TakeHandle(handle);
  SetName(&record, name);
  // The open functions pass no attributes, so Inherit stays -1 for them; their inherit argument is
  // in Args[1] of the record.
  SetInherit(&record, attributes);
  Keep(record);
}

// Called only once the platform has reported success, so something whose release failed, by a
// fault or for real, still counts as held.
template <typename T>
void Release(std::set<T> *taken, T value) {
  Locked lock;
  if (taken->erase(value) == 0) ++S().UnknownReleases;
}

// The namespace rules the library's definitions and removals of DOS
// devices follow here, its look-ups too: the emulated session's,
// LocalSystem's where only stacking is asked for (EmulateDeviceStacking:
// a look-up then gives the whole list, as XP's does), or Wine's own (0).
int DeviceSession() {
  // An emulated session from the environment wins over the stacking switch. kSystemSession is -1,
  // so it passes this test as well.
  if (EmulatedSession() != 0) return EmulatedSession();
  Locked lock;
  return S().EmulateStacking ? kSystemSession : 0;
}

// ---- Hooks ----

BOOL WINAPI Hook_AddAccessAllowedAce(PACL acl, DWORD revision, DWORD mask, PSID sid) {
  // VSSTEST_CALLER has to be written in the hook's own body. Inside Run or Enter it would give an
  // address in this program, and FromTarget would take every call for a foreign one.
  Outcome<BOOL> o = Run<BOOL>(F_AddAccessAllowedAce, VSSTEST_CALLER, FALSE, acl, revision, mask, sid);
  if (o.Ours) {
    CallRecord r = NewRecord(F_AddAccessAllowedAce, o, acl, revision, mask, sid);
    // The SID is kept as text because the pointer in Args says nothing once the caller has reused
    // or freed the memory.
    r.Name = SidText(sid);
    r.NameNull = sid == NULL;
    Keep(r);
  }
  return o.Return();
}

BOOL WINAPI Hook_CopySid(DWORD bytes, PSID destination, PSID source) {
  Outcome<BOOL> o = Run<BOOL>(F_CopySid, VSSTEST_CALLER, FALSE, bytes, destination, source);
  if (o.Ours) {
    CallRecord r = NewRecord(F_CopySid, o, bytes, destination, source);
    // The source is described, not the destination, which holds no copy when the call was made to
    // fail.
    r.Name = SidText(source);
    r.NameNull = source == NULL;
    Keep(r);
  }
  return o.Return();
}

// Counted but not recorded: CallCount sees these calls, while Records returns nothing for them.
// The same goes for the other hooks below that just return what Run gives.
PDWORD WINAPI Hook_GetSidSubAuthority(PSID sid, DWORD index) {
  Outcome<PDWORD> o = Run<PDWORD>(F_GetSidSubAuthority, VSSTEST_CALLER, static_cast<PDWORD>(NULL), sid, index);
  return o.Return();
}

BOOL WINAPI Hook_GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS type, LPVOID buffer, DWORD bytes,
                                     PDWORD needed) {
  Outcome<BOOL> o =
      Run<BOOL>(F_GetTokenInformation, VSSTEST_CALLER, FALSE, token, type, buffer, bytes, needed);
  // The platform fills the buffer first and the emulated identity is then written over it. A call
  // that only asks for the size fails, so it is left as it is.
  if (o.Ours && !o.Faulted && o.Result) SessionToken(type, buffer, bytes);
  if (o.Ours) Keep(NewRecord(F_GetTokenInformation, o, token, type, buffer, bytes, needed));
  return o.Return();
}

BOOL WINAPI Hook_InitializeAcl(PACL acl, DWORD bytes, DWORD revision) {
  Outcome<BOOL> o = Run<BOOL>(F_InitializeAcl, VSSTEST_CALLER, FALSE, acl, bytes, revision);
  if (o.Ours) Keep(NewRecord(F_InitializeAcl, o, acl, bytes, revision));
  return o.Return();
}

BOOL WINAPI Hook_InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  Outcome<BOOL> o =
      Run<BOOL>(F_InitializeSecurityDescriptor, VSSTEST_CALLER, FALSE, descriptor, revision);
  if (o.Ours) Keep(NewRecord(F_InitializeSecurityDescriptor, o, descriptor, revision));
  return o.Return();
}

BOOL WINAPI Hook_InitializeSid(PSID sid, PSID_IDENTIFIER_AUTHORITY authority, BYTE count) {
  // BYTE travels in a full stack slot; passing it on as DWORD keeps the frame.
  Outcome<BOOL> o = Run<BOOL>(F_InitializeSid, VSSTEST_CALLER, FALSE, sid, authority, static_cast<DWORD>(count));
  if (o.Ours) Keep(NewRecord(F_InitializeSid, o, sid, authority, static_cast<DWORD>(count)));
  return o.Return();
}

BOOL WINAPI Hook_OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) {
  Outcome<BOOL> o = Run<BOOL>(F_OpenProcessToken, VSSTEST_CALLER, FALSE, process, access, token);
  if (o.Ours) {
    // The handle comes back through the pointer and is only there to read when the call succeeded.
    if (o.Result && token != NULL) TakeHandle(*token);
    Keep(NewRecord(F_OpenProcessToken, o, process, access, token));
  }
  return o.Return();
}

BOOL WINAPI Hook_SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL acl,
                                           BOOL defaulted) {
  Outcome<BOOL> o = Run<BOOL>(F_SetSecurityDescriptorDacl, VSSTEST_CALLER, FALSE, descriptor, present, acl,
                              defaulted);
  if (o.Ours) Keep(NewRecord(F_SetSecurityDescriptorDacl, o, descriptor, present, acl, defaulted));
  return o.Return();
}

// RtlGenRandom's export name.
BOOLEAN WINAPI Hook_SystemFunction036(PVOID buffer, ULONG bytes) {
  return Run<BOOLEAN>(F_SystemFunction036, VSSTEST_CALLER, static_cast<BOOLEAN>(FALSE), buffer, bytes).Return();
}

BOOL WINAPI Hook_CloseHandle(HANDLE handle) {
  Outcome<BOOL> o = Run<BOOL>(F_CloseHandle, VSSTEST_CALLER, FALSE, handle);
  if (o.Ours) {
    // Done on success only. A handle that was not taken through one of the hooks adds to
    // UnknownReleases.
    if (o.Result) Release(&S().Handles, handle);
    Keep(NewRecord(F_CloseHandle, o, handle));
  }
  return o.Return();
}

HANDLE WINAPI Hook_CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                                      DWORD sizeHigh, DWORD sizeLow, LPCSTR name) {
  Outcome<HANDLE> o = Run<HANDLE>(F_CreateFileMappingA, VSSTEST_CALLER, static_cast<HANDLE>(NULL), file,
                                  attributes, protect, sizeHigh, sizeLow, name);
  if (o.Ours)
    KeepNamedHandle(NewRecord(F_CreateFileMappingA, o, file, attributes, protect, sizeHigh, sizeLow, name),
                    o.Result, name, attributes);
  return o.Return();
}

HANDLE WINAPI Hook_CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                                LPCSTR name) {
  Outcome<HANDLE> o = Run<HANDLE>(F_CreateEventA, VSSTEST_CALLER, static_cast<HANDLE>(NULL), attributes,
                                  manualReset, initialState, name);
  if (o.Ours)
    KeepNamedHandle(NewRecord(F_CreateEventA, o, attributes, manualReset, initialState, name), o.Result, name,
                    attributes);
  return o.Return();
}

HANDLE WINAPI Hook_CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null as the other handle
  // functions here do, so both the failure value and the check below differ.
  Outcome<HANDLE> o = Run<HANDLE>(F_CreateFileW, VSSTEST_CALLER, INVALID_HANDLE_VALUE, path, access, share,
                                  attributes, disposition, flags, templateFile);
  if (o.Ours) {
    CallRecord r = NewRecord(F_CreateFileW, o, path, access, share, attributes, disposition, flags, templateFile);
    if (path != NULL) r.DeviceName = path;
    Keep(r);
    if (o.Result != INVALID_HANDLE_VALUE) TakeHandle(o.Result);
  }
  return o.Return();
}

// Wine gives no volume information for a device it has no file system for,
// and the stand-in's copies are devices without one. The serial number of
// a volume is made up from its letter, and a shadow copy's device answers
// with its volume's, as long as the device lives: what a copy of a volume
// carries on Windows.
BOOL WINAPI EmulatedVolumeInformation(LPCWSTR root, LPWSTR name, DWORD nameChars, LPDWORD serial,
                                      LPDWORD componentChars, LPDWORD flags, LPWSTR fileSystem,
                                      DWORD fileSystemChars) {
  (void)name, (void)nameChars, (void)componentChars, (void)flags, (void)fileSystem, (void)fileSystemChars;
  // 14 characters long, the number used below both to compare the prefix and to skip it.
  static const wchar_t kGlobalRoot[] = L"\\\\?\\GLOBALROOT";
  wchar_t letter = 0;
  // Exactly a drive root: "c:\" gives the letter C, while "c:" or "c:\dir" does not match.
  if (root != NULL && wcslen(root) == 3 && root[1] == L':' && root[2] == L'\\') {
    letter = static_cast<wchar_t>(towupper(root[0]));
  } else if (root != NULL && wcsncmp(root, kGlobalRoot, 14) == 0 && wcslen(root) > 15 &&
             root[wcslen(root) - 1] == L'\\') {
    // Without its final backslash the name means the device itself, not a root directory on it.
    // The length check above makes sure that at least one character is left after the prefix.
    std::wstring device(root, wcslen(root) - 1);
    // Access 0 asks for no reading or writing, just whether the device can be opened. On failure
    // the error from CreateFileW is the one the caller sees. The call is this program's own, so it
    // is neither counted nor recorded.
    HANDLE open = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (open == INVALID_HANDLE_VALUE) return FALSE;
    CloseHandle(open);
    typedef wchar_t(__cdecl * DeviceVolume)(const wchar_t *);
    // Finds the DLL only if it is already loaded. Without it, or without the export, the letter
    // stays 0 and the call fails with ERROR_NOT_READY.
    HMODULE standIn = GetModuleHandleA("vssapi.dll");
    DeviceVolume volume =
        standIn != NULL ? reinterpret_cast<DeviceVolume>(
                              reinterpret_cast<void *>(GetProcAddress(standIn, "FakeVss_DeviceVolume")))
                        : NULL;
    // Skips the prefix, so the function is given the name from "\Device\" on.
    if (volume != NULL) letter = volume(device.c_str() + 14);
  }
  if (letter < L'A' || letter > L'Z') {
    SetLastError(ERROR_NOT_READY);
    return FALSE;
  }
  if (serial != NULL) *serial = 0x5EED0000u | letter;
  return TRUE;
}

BOOL WINAPI Hook_GetVolumeInformationW(LPCWSTR root, LPWSTR name, DWORD nameChars, LPDWORD serial,
                                       LPDWORD componentChars, LPDWORD flags, LPWSTR fileSystem,
                                       DWORD fileSystemChars) {
  // The emulation takes the place of the original, so a call is answered by it unless a fault is
  // due.
  Outcome<BOOL> o = RunAs<BOOL>(F_GetVolumeInformationW, VSSTEST_CALLER, EmulatedVolumeInformation, FALSE, root,
                                name, nameChars, serial, componentChars, flags, fileSystem, fileSystemChars);
  if (o.Ours) {
    CallRecord r = NewRecord(F_GetVolumeInformationW, o, root, name, nameChars, serial, componentChars, flags,
                             fileSystem, fileSystemChars);
    if (root != NULL) r.DeviceName = root;
    Keep(r);
  }
  return o.Return();
}

HANDLE WINAPI Hook_CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  Outcome<HANDLE> o = Run<HANDLE>(F_CreateMutexA, VSSTEST_CALLER, static_cast<HANDLE>(NULL), attributes,
                                  initialOwner, name);
  if (o.Ours)
    KeepNamedHandle(NewRecord(F_CreateMutexA, o, attributes, initialOwner, name), o.Result, name, attributes);
  return o.Return();
}

BOOL WINAPI Hook_DefineDosDeviceW(DWORD flags, LPCWSTR name, LPCWSTR target) {
  DWORD entryError = GetLastError();
  // The gate is entered by hand because the function to call depends on gate.Ours, which is known
  // only after this. Calling Enter again through Run would count the call twice.
  Gate gate = Enter(F_DefineDosDeviceW, VSSTEST_CALLER);
  typedef BOOL(WINAPI * Original)(DWORD, LPCWSTR, LPCWSTR);
  // Starts out as the failed call, FALSE with the armed error. Both values are replaced below when
  // no fault is due.
  Outcome<BOOL> o = {gate.Ours, gate.Fail, FALSE, gate.FaultError};
  if (!gate.Fail) {
    SetLastError(entryError);
    if (gate.Ours && DeviceSession() != 0)
      o.Result = SessionDefine(DeviceSession(), flags, name, target);
    else
      o.Result = reinterpret_cast<Original>(S().Original[F_DefineDosDeviceW])(flags, name, target);
    o.LastError = GetLastError();
  }
  if (o.Ours) {
    CallRecord r = NewRecord(F_DefineDosDeviceW, o, flags, name, target);
    if (name != NULL) r.DeviceName = name;
    // Tells a removal without a target, which takes out the current mapping, from one that names
    // its target.
    r.TargetNull = target == NULL;
    if (target != NULL) r.Target = target;
    Keep(r);
  }
  return o.Return();
}

void WINAPI Hook_DeleteCriticalSection(LPCRITICAL_SECTION section) {
  RunVoid(F_DeleteCriticalSection, VSSTEST_CALLER, section).Return();
}

void WINAPI Hook_EnterCriticalSection(LPCRITICAL_SECTION section) {
  RunVoid(F_EnterCriticalSection, VSSTEST_CALLER, section).Return();
}

BOOL WINAPI Hook_FreeLibrary(HMODULE module) {
  return Run<BOOL>(F_FreeLibrary, VSSTEST_CALLER, FALSE, module).Return();
}

HANDLE WINAPI Hook_GetCurrentProcess() {
  // This pseudo handle needs no closing, so it is not added to the handles taken.
  return Run<HANDLE>(F_GetCurrentProcess, VSSTEST_CALLER, static_cast<HANDLE>(NULL)).Return();
}

DWORD WINAPI Hook_GetCurrentProcessId() {
  return Run<DWORD>(F_GetCurrentProcessId, VSSTEST_CALLER, static_cast<DWORD>(0)).Return();
}

// The value is read before Enter can change it. A fault here means a different answer: with 5
// armed, the hook returns 5 and also leaves 5 as the thread's last error, so a later read sees it
// too.
DWORD WINAPI Hook_GetLastError() {
  DWORD value = GetLastError();
  Gate gate = Enter(F_GetLastError, VSSTEST_CALLER);
  if (gate.Fail) value = gate.FaultError;
  SetLastError(value);
  return value;
}

HMODULE WINAPI Hook_GetModuleHandleA(LPCSTR name) {
  return Run<HMODULE>(F_GetModuleHandleA, VSSTEST_CALLER, static_cast<HMODULE>(NULL), name).Return();
}

FARPROC WINAPI Hook_GetProcAddress(HMODULE module, LPCSTR name) {
  return Run<FARPROC>(F_GetProcAddress, VSSTEST_CALLER, static_cast<FARPROC>(NULL), module, name).Return();
}

HANDLE WINAPI Hook_GetProcessHeap() {
  return Run<HANDLE>(F_GetProcessHeap, VSSTEST_CALLER, static_cast<HANDLE>(NULL)).Return();
}

LPVOID WINAPI Hook_HeapAlloc(HANDLE heap, DWORD flags, SIZE_T bytes) {
  Outcome<LPVOID> o = Run<LPVOID>(F_HeapAlloc, VSSTEST_CALLER, static_cast<LPVOID>(NULL), heap, flags, bytes);
  if (o.Ours) {
    // A failed allocation, whether real or by a fault, adds no block.
    if (o.Result != NULL) {
      Locked lock;
      S().Blocks.insert(o.Result);
    }
    Keep(NewRecord(F_HeapAlloc, o, heap, flags, bytes));
  }
  return o.Return();
}

BOOL WINAPI Hook_HeapFree(HANDLE heap, DWORD flags, LPVOID block) {
  Outcome<BOOL> o = Run<BOOL>(F_HeapFree, VSSTEST_CALLER, FALSE, heap, flags, block);
  if (o.Ours) {
    // A null block was never taken, so releasing it would wrongly raise UnknownReleases.
    if (o.Result && block != NULL) Release(&S().Blocks, block);
    Keep(NewRecord(F_HeapFree, o, heap, flags, block));
  }
  return o.Return();
}

void WINAPI Hook_InitializeCriticalSection(LPCRITICAL_SECTION section) {
  RunVoid(F_InitializeCriticalSection, VSSTEST_CALLER, section).Return();
}

// With emulation on, the process passes for a 32-bit one on 64-bit Windows.
BOOL WINAPI Hook_IsWow64Process(HANDLE process, PBOOL wow64) {
  Outcome<BOOL> o = Run<BOOL>(F_IsWow64Process, VSSTEST_CALLER, FALSE, process, wow64);
  if (o.Ours && o.Result && wow64 != NULL && S().EmulateWow64) *wow64 = TRUE;
  return o.Return();
}

void WINAPI Hook_LeaveCriticalSection(LPCRITICAL_SECTION section) {
  RunVoid(F_LeaveCriticalSection, VSSTEST_CALLER, section).Return();
}

HMODULE WINAPI Hook_LoadLibraryA(LPCSTR name) {
  return Run<HMODULE>(F_LoadLibraryA, VSSTEST_CALLER, static_cast<HMODULE>(NULL), name).Return();
}

LPVOID WINAPI Hook_MapViewOfFile(HANDLE section, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                                 SIZE_T bytes) {
  Outcome<LPVOID> o = Run<LPVOID>(F_MapViewOfFile, VSSTEST_CALLER, static_cast<LPVOID>(NULL), section, access,
                                  offsetHigh, offsetLow, bytes);
  if (o.Ours) {
    if (o.Result != NULL) {
      Locked lock;
      S().Views.insert(o.Result);
    }
    Keep(NewRecord(F_MapViewOfFile, o, section, access, offsetHigh, offsetLow, bytes));
  }
  return o.Return();
}

HANDLE WINAPI Hook_OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
  Outcome<HANDLE> o =
      Run<HANDLE>(F_OpenEventA, VSSTEST_CALLER, static_cast<HANDLE>(NULL), access, inherit, name);
  if (o.Ours) KeepNamedHandle(NewRecord(F_OpenEventA, o, access, inherit, name), o.Result, name);
  return o.Return();
}

HANDLE WINAPI Hook_OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name) {
  Outcome<HANDLE> o =
      Run<HANDLE>(F_OpenFileMappingA, VSSTEST_CALLER, static_cast<HANDLE>(NULL), access, inherit, name);
  if (o.Ours) KeepNamedHandle(NewRecord(F_OpenFileMappingA, o, access, inherit, name), o.Result, name);
  return o.Return();
}

HANDLE WINAPI Hook_OpenMutexA(DWORD access, BOOL inherit, LPCSTR name) {
  Outcome<HANDLE> o =
      Run<HANDLE>(F_OpenMutexA, VSSTEST_CALLER, static_cast<HANDLE>(NULL), access, inherit, name);
  if (o.Ours) KeepNamedHandle(NewRecord(F_OpenMutexA, o, access, inherit, name), o.Result, name);
  return o.Return();
}

// Gives SessionQuery the three-parameter WINAPI form that RunAs calls, with the session filled in.
DWORD WINAPI SessionQueryDosDeviceW(LPCWSTR name, LPWSTR targets, DWORD chars) {
  return SessionQuery(DeviceSession(), name, targets, chars);
}

DWORD WINAPI Hook_QueryDosDeviceW(LPCWSTR name, LPWSTR targets, DWORD chars) {
  // Only the hooked module is shown the emulated names; any other caller gets the platform's own
  // answer. FromTarget merely asks, and the call is counted once, in RunAs or Run.
  Outcome<DWORD> o =
      DeviceSession() != 0 && FromTarget(VSSTEST_CALLER)
          ? RunAs<DWORD>(F_QueryDosDeviceW, VSSTEST_CALLER, SessionQueryDosDeviceW, static_cast<DWORD>(0), name,
                         targets, chars)
          : Run<DWORD>(F_QueryDosDeviceW, VSSTEST_CALLER, static_cast<DWORD>(0), name, targets, chars);
  if (o.Ours) {
    CallRecord r = NewRecord(F_QueryDosDeviceW, o, name, targets, chars);
    if (name != NULL) r.DeviceName = name;
    // Here this means that the query gave no answer, not that an argument was null as in
    // Hook_DefineDosDeviceW.
    r.TargetNull = o.Result == 0;
    // The buffer holds a list of strings and the copy ends at the first null, so Target is the
    // current mapping alone.
    if (o.Result != 0 && targets != NULL) r.Target = targets;
    Keep(r);
  }
  return o.Return();
}

BOOL WINAPI Hook_ReleaseMutex(HANDLE mutex) {
  Outcome<BOOL> o = Run<BOOL>(F_ReleaseMutex, VSSTEST_CALLER, FALSE, mutex);
  if (o.Ours) Keep(NewRecord(F_ReleaseMutex, o, mutex));
  return o.Return();
}

// What the caller sets is what it sees afterwards: the hook's own
// bookkeeping runs before the original call.
void WINAPI Hook_SetLastError(DWORD error) {
  Gate gate = Enter(F_SetLastError, VSSTEST_CALLER);
  (void)gate;
  reinterpret_cast<void(WINAPI *)(DWORD)>(S().Original[F_SetLastError])(error);
}

void WINAPI Hook_Sleep(DWORD milliseconds) {
  RunVoid(F_Sleep, VSSTEST_CALLER, milliseconds).Return();
}

LPVOID WINAPI Hook_TlsGetValue(DWORD index) {
  // TlsGetValue returns null both for an empty slot and on failure, and the last error tells
  // which. Run passes that value on unchanged.
  return Run<LPVOID>(F_TlsGetValue, VSSTEST_CALLER, static_cast<LPVOID>(NULL), index).Return();
}

BOOL WINAPI Hook_UnmapViewOfFile(LPCVOID view) {
  Outcome<BOOL> o = Run<BOOL>(F_UnmapViewOfFile, VSSTEST_CALLER, FALSE, view);
  if (o.Ours) {
    // The cast makes the type match Views, which holds plain void pointers, while the function
    // takes a const one.
    if (o.Result) Release(&S().Views, const_cast<void *>(view));
    Keep(NewRecord(F_UnmapViewOfFile, o, view));
  }
  return o.Return();
}

BOOL WINAPI Hook_VirtualProtect(LPVOID address, SIZE_T bytes, DWORD protection, PDWORD old) {
  return Run<BOOL>(F_VirtualProtect, VSSTEST_CALLER, FALSE, address, bytes, protection, old).Return();
}

SIZE_T WINAPI Hook_VirtualQuery(LPCVOID address, PMEMORY_BASIC_INFORMATION info, SIZE_T bytes) {
  return Run<SIZE_T>(F_VirtualQuery, VSSTEST_CALLER, static_cast<SIZE_T>(0), address, info, bytes).Return();
}

DWORD WINAPI Hook_WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  Outcome<DWORD> o =
      Run<DWORD>(F_WaitForSingleObject, VSSTEST_CALLER, static_cast<DWORD>(WAIT_FAILED), handle, milliseconds);
  // Kept when the wait is over, so its place among the records marks the end of the wait.
  if (o.Ours) Keep(NewRecord(F_WaitForSingleObject, o, handle, milliseconds));
  return o.Return();
}

// Fails with STATUS_UNSUCCESSFUL.
LONG WINAPI Hook_NtQueryObject(HANDLE handle, int type, PVOID information, ULONG bytes, PULONG returned) {
  return Run<LONG>(F_NtQueryObject, VSSTEST_CALLER, static_cast<LONG>(0xC0000001L), handle, type, information,
                   bytes, returned)
      .Return();
}

// Fails with STATUS_UNSUCCESSFUL.
LONG WINAPI Hook_RtlGetVersion(PRTL_OSVERSIONINFOW version) {
  return Run<LONG>(F_RtlGetVersion, VSSTEST_CALLER, static_cast<LONG>(0xC0000001L), version).Return();
}

// An armed 0x80070005 is a failure code and is returned as it is; 0 or a plain Win32 error such as
// 5 would read as success, so E_FAIL takes its place.
HRESULT FaultHresult(DWORD armed) {
  HRESULT value = static_cast<HRESULT>(armed);
  return FAILED(value) ? value : E_FAIL;
}

HRESULT WINAPI Hook_CoInitializeEx(LPVOID reserved, DWORD model) {
  Outcome<HRESULT> o = Run<HRESULT>(F_CoInitializeEx, VSSTEST_CALLER, E_FAIL, reserved, model);
  if (o.Ours) {
    // Has to come before the test for success and the record, so that both see the result the
    // caller will get.
    if (o.Faulted) o.Result = FaultHresult(o.LastError);
    // S_FALSE, for a thread that is already initialized, counts as well, because it too needs its
    // own CoUninitialize.
    if (SUCCEEDED(o.Result)) {
      Locked lock;
      ++S().ComInits;
    }
    Keep(NewRecord(F_CoInitializeEx, o, reserved, model));
  }
  return o.Return();
}

HRESULT WINAPI Hook_CoInitializeSecurity(PSECURITY_DESCRIPTOR descriptor, LONG authServices,
                                         SOLE_AUTHENTICATION_SERVICE *services, void *reserved1,
                                         DWORD authnLevel, DWORD impLevel, void *authList,
                                         DWORD capabilities, void *reserved3) {
  Outcome<HRESULT> o = Run<HRESULT>(F_CoInitializeSecurity, VSSTEST_CALLER, E_FAIL, descriptor, authServices,
                                    services, reserved1, authnLevel, impLevel, authList, capabilities, reserved3);
  if (o.Ours) {
    if (o.Faulted) o.Result = FaultHresult(o.LastError);
    Keep(NewRecord(F_CoInitializeSecurity, o, descriptor, authServices, services, reserved1, authnLevel,
                   impLevel, authList, capabilities, reserved3));
  }
  return o.Return();
}

void WINAPI Hook_CoUninitialize() {
  Outcome<int> o = RunVoid(F_CoUninitialize, VSSTEST_CALLER);
  if (o.Ours) {
    {
      Locked lock;
      // The function reports no result, so every call from the module is counted.
      --S().ComInits;
    }
    Keep(NewRecord(F_CoUninitialize, o));
  }
  o.Return();
}

struct HookInfo {
  const char *Dll;
  void *Hook;
  // Read by ArmFault, which refuses the functions marked false.
  bool CanFail;
  bool BindAtLoad;  // called inside DllMain at attach: hooked through the exporter
};

// The name given here forms the name of the hook function but is not stored; the import name comes
// from kNames.
#define VSSTEST_HOOK(dll, name, canFail, atLoad) \
  { dll, reinterpret_cast<void *>(&Hook_##name), canFail, atLoad }

// Row i has to describe kNames[i]. PatchAll looks up that name in this DLL and installs this hook,
// so two swapped rows would send calls to a hook with other parameters.
const HookInfo kHooks[F_Count] = {
  VSSTEST_HOOK("ADVAPI32", AddAccessAllowedAce, true, false),
  VSSTEST_HOOK("ADVAPI32", CopySid, true, false),
  VSSTEST_HOOK("ADVAPI32", GetSidSubAuthority, false, false),
  VSSTEST_HOOK("ADVAPI32", GetTokenInformation, true, false),
  VSSTEST_HOOK("ADVAPI32", InitializeAcl, true, false),
  VSSTEST_HOOK("ADVAPI32", InitializeSecurityDescriptor, true, false),
  VSSTEST_HOOK("ADVAPI32", InitializeSid, true, false),
  VSSTEST_HOOK("ADVAPI32", OpenProcessToken, true, false),
  VSSTEST_HOOK("ADVAPI32", SetSecurityDescriptorDacl, true, false),
  VSSTEST_HOOK("ADVAPI32", SystemFunction036, true, false),
  VSSTEST_HOOK("KERNEL32", CloseHandle, true, false),
  VSSTEST_HOOK("KERNEL32", CreateEventA, true, false),
  VSSTEST_HOOK("KERNEL32", CreateFileMappingA, true, false),
  VSSTEST_HOOK("KERNEL32", CreateFileW, true, false),
  VSSTEST_HOOK("KERNEL32", CreateMutexA, true, false),
  VSSTEST_HOOK("KERNEL32", DefineDosDeviceW, true, false),
  VSSTEST_HOOK("KERNEL32", DeleteCriticalSection, false, false),
  VSSTEST_HOOK("KERNEL32", EnterCriticalSection, false, false),
  VSSTEST_HOOK("KERNEL32", FreeLibrary, true, false),
  VSSTEST_HOOK("KERNEL32", GetCurrentProcess, false, false),
  VSSTEST_HOOK("KERNEL32", GetCurrentProcessId, false, false),
  VSSTEST_HOOK("KERNEL32", GetLastError, true, false),
  VSSTEST_HOOK("KERNEL32", GetModuleHandleA, true, false),
  VSSTEST_HOOK("KERNEL32", GetProcAddress, true, false),
  VSSTEST_HOOK("KERNEL32", GetProcessHeap, true, false),
  VSSTEST_HOOK("KERNEL32", GetVolumeInformationW, true, false),
  VSSTEST_HOOK("KERNEL32", HeapAlloc, true, false),
  VSSTEST_HOOK("KERNEL32", HeapFree, true, false),
  VSSTEST_HOOK("KERNEL32", InitializeCriticalSection, false, false),
  VSSTEST_HOOK("KERNEL32", IsWow64Process, true, false),
  VSSTEST_HOOK("KERNEL32", LeaveCriticalSection, false, false),
  VSSTEST_HOOK("KERNEL32", LoadLibraryA, true, false),
  VSSTEST_HOOK("KERNEL32", MapViewOfFile, true, false),
  VSSTEST_HOOK("KERNEL32", OpenEventA, true, false),
  VSSTEST_HOOK("KERNEL32", OpenFileMappingA, true, false),
  VSSTEST_HOOK("KERNEL32", OpenMutexA, true, false),
  VSSTEST_HOOK("KERNEL32", QueryDosDeviceW, true, false),
  VSSTEST_HOOK("KERNEL32", ReleaseMutex, true, false),
  VSSTEST_HOOK("KERNEL32", SetLastError, false, false),
  VSSTEST_HOOK("KERNEL32", Sleep, false, false),
  VSSTEST_HOOK("KERNEL32", TlsGetValue, true, false),
  VSSTEST_HOOK("KERNEL32", UnmapViewOfFile, true, false),
  VSSTEST_HOOK("KERNEL32", VirtualProtect, true, false),
  VSSTEST_HOOK("KERNEL32", VirtualQuery, true, false),
  VSSTEST_HOOK("KERNEL32", WaitForSingleObject, true, false),
  VSSTEST_HOOK("ntdll", NtQueryObject, true, false),
  VSSTEST_HOOK("ntdll", RtlGetVersion, true, false),
  VSSTEST_HOOK("ole32", CoInitializeEx, true, true),
  VSSTEST_HOOK("ole32", CoInitializeSecurity, true, true),
  VSSTEST_HOOK("ole32", CoUninitialize, false, true),
};

// The name has to match exactly, case included. An unknown or null name gives -1, which ArmFault
// turns into false and CallCount returns as it is.
int Find(const char *function) {
  if (function == NULL) return -1;
  for (int i = 0; i < F_Count; ++i)
    if (strcmp(kNames[i], function) == 0) return i;
  return -1;
}

// Faults and the two emulation switches are left alone, so a test can set them before a load and
// have them work from the module's first hooked call.
void ResetCounting() {
  // Read again each time, so a host can choose its session just before it loads the library.
  ReadEmulatedSession();
  Locked lock;
  HookState &s = S();
  for (int i = 0; i < F_Count; ++i) s.Calls[i] = 0;
  s.Records.clear();
  s.Handles.clear();
  s.Views.clear();
  s.Blocks.clear();
  s.ComInits = 0;
  s.UnknownReleases = 0;
}

void PatchAll(HMODULE module) {
  HookState &s = S();
  for (int i = 0; i < F_Count; ++i) {
    // Returns what the entry held, or null when the module has no such import. A hook that is
    // already in place must not be saved as its own original, or it would call itself without end.
    void *previous = PatchImport(module, kHooks[i].Dll, kNames[i], kHooks[i].Hook);
    s.Patched[i] = previous != NULL;
    // Already bound to the hook at load: the original came from the exporter.
    if (previous != NULL && previous != kHooks[i].Hook) s.Original[i] = previous;
  }
  Locked lock;
  // From here on FromTarget knows the module by its address range, without the look-up by name.
  s.Base = reinterpret_cast<UINT_PTR>(module);
  s.Size = ImageSize(module);
}

}  // namespace

// For a module that is already loaded. What it called during its attach went straight to the
// platform and is not counted.
void InstallPlatformHooks(HMODULE vssshare) {
  ResetCounting();
  PatchAll(vssshare);
}

// DllMain's attach runs inside LoadLibrary, before anyone could patch the new
// module's import table. So the exporters' own export table entries are
// pointed at the hooks for the duration of the load: the loader binds the
// library's imports of them to the hooks, and the entries are put back right
// after. Modules loaded alongside (the service DLL) may bind to the hooks as
// well; the hooks pass their calls straight through.
HMODULE LoadLibraryWithHooks(const wchar_t *path) {
  static CRITICAL_SECTION *loading = NULL;
  if (loading == NULL) {
    CRITICAL_SECTION *made = new CRITICAL_SECTION;
    InitializeCriticalSection(made);
    loading = made;
  }
  // One load at a time, because LoadingName and the exporters' tables are shared by the whole
  // process.
  EnterCriticalSection(loading);
  HookState &s = S();
  ResetCounting();
  {
    Locked lock;
    // The range of a module hooked earlier would otherwise still claim calls, and the new one
    // would not be looked up by name.
    s.Base = s.Size = 0;
    wcsncpy(s.LoadingName, FileNamePart(path), MAX_PATH - 1);
    // wcsncpy writes no final null when the name fills the space it is given.
    s.LoadingName[MAX_PATH - 1] = 0;
  }
  std::vector<ExportPatch> patches;
  for (int i = 0; i < F_Count; ++i) {
    if (!kHooks[i].BindAtLoad) continue;
    HMODULE exporter = LoadLibraryA(kHooks[i].Dll);  // stays loaded for the process
    ExportPatch patch = PatchExport(exporter, kNames[i], kHooks[i].Hook);
    if (patch.Entry == NULL) continue;
    // Needed before the load, since the hooks may be called during attach. PatchAll will later
    // find the hook already in the import table and keep this value.
    s.Original[i] = patch.Original;
    patches.push_back(patch);
  }
  HMODULE module = LoadLibraryW(path);
  // Saved right away, because the clean-up below may change it; it is set again just before the
  // return.
  DWORD error = GetLastError();
  // Done whether or not the load worked, so that modules loaded later bind to the real functions
  // again.
  for (size_t i = 0; i < patches.size(); ++i) RestoreExport(&patches[i]);
  {
    Locked lock;
    // Ends the look-up by name. A range found during attach stays known.
    s.LoadingName[0] = 0;
  }
  // Adds the imports that were not bound through the exporters. Calls made to those during attach
  // were not seen.
  if (module != NULL) PatchAll(module);
  LeaveCriticalSection(loading);
  SetLastError(error);
  return module;
}

// The module has to be loaded still, because its import table is written. Counts, records and
// armed faults are kept.
void RemovePlatformHooks(HMODULE vssshare) {
  HookState &s = S();
  for (int i = 0; i < F_Count; ++i) {
    if (!s.Patched[i]) continue;
    // Original is not cleared, so a hook that another thread is still inside can reach the
    // platform function.
    PatchImport(vssshare, kHooks[i].Dll, kNames[i], s.Original[i]);
    s.Patched[i] = false;
  }
  ForgetPlatformHooks();
}

// Also useful once the module has gone, as another one loaded at the same address must not be
// taken for it. The tallies stay, so Balance and Records can be read afterwards.
void ForgetPlatformHooks() {
  Locked lock;
  S().Base = S().Size = 0;
  S().LoadingName[0] = 0;
}

bool ArmFault(const char *function, int nth, bool always, DWORD lastError) {
  int i = Find(function);
  if (i < 0 || !kHooks[i].CanFail || nth < 1) return false;
  Locked lock;
  Fault &fault = S().Faults[i];
  fault.Armed = true;
  // Counted from the moment of arming, not from the load: after five calls, an `nth` of 2 fails
  // the seventh.
  fault.Remaining = nth;
  fault.Always = always;
  fault.LastError = lastError;
  return true;
}

void ClearFaults() {
  Locked lock;
  // Clearing Armed is enough, because ArmFault sets the other fields anew.
  for (int i = 0; i < F_Count; ++i) S().Faults[i].Armed = false;
}

int CallCount(const char *function) {
  int i = Find(function);
  if (i < 0) return -1;
  Locked lock;
  return static_cast<int>(S().Calls[i]);
}

std::vector<std::string> HookedFunctions() { return std::vector<std::string>(kNames, kNames + F_Count); }

// Returns copies, oldest first, which stay usable after the next reset. An unknown or null name
// gives an empty list.
std::vector<CallRecord> Records(const char *function) {
  std::vector<CallRecord> found;
  Locked lock;
  for (size_t i = 0; i < S().Records.size(); ++i)
    if (function != NULL && S().Records[i].Function == function) found.push_back(S().Records[i]);
  return found;
}

// A snapshot under one lock. If three handles were taken and two of them closed, the handle count
// is 1; it is 0 throughout when everything was given back.
ResourceBalance Balance() {
  Locked lock;
  HookState &s = S();
  ResourceBalance balance = {static_cast<int>(s.Handles.size()), static_cast<int>(s.Views.size()),
                             static_cast<int>(s.Blocks.size()), s.ComInits, s.UnknownReleases};
  return balance;
}

// Pairs each successful CreateEventA with a later successful CloseHandle of the same handle value.
// It works from the records, so both calls have to be among the first kMaxRecords.
std::vector<HANDLE> ProofsLeftOpen() {
  std::vector<HANDLE> open;
  std::vector<CallRecord> closes = Records("CloseHandle");
  for (const CallRecord &proof : Records("CreateEventA")) {
    if (proof.Faulted || proof.Result == 0) continue;
    // The order matters because handle values are reused. If 0x40 is created at 3, closed at 5 and
    // created again at 9, the close at 5 settles the first event but not the second, which is
    // reported as open.
    bool closed = false;
    for (const CallRecord &close : closes)
      closed = closed || (close.Result != 0 && close.Args[0] == proof.Result && close.Sequence > proof.Sequence);
    if (!closed) open.push_back(reinterpret_cast<HANDLE>(proof.Result));
  }
  return open;
}

// Has an effect only while no session is emulated; see DeviceSession. It stays on until it is
// switched off here.
void EmulateDeviceStacking(bool on) {
  Locked lock;
  S().EmulateStacking = on;
}

void EmulateWow64(bool on) {
  Locked lock;
  S().EmulateWow64 = on;
}

void ClearDeviceStack() { ClearStacks(); }

}  // namespace vsstest
