/*
 * Carries one shadow copy from creation to release through raw method tables, so that the
 * benchmark can time the service without the library. Load finds the two exports and must return
 * true before Cycle, which calls through the stored pointers. Cycle creates the requester object
 * under the mutex, and MakeCopy drives it step by step to a kernel device path that "0:" is then
 * defined to. A second locked half removes "0:", reports completion and releases the object.
 */
#include "service_floor.h"

#include <vss.h>
#include <string.h>

#include "test_helpers.h"

namespace bench {
namespace {

// Positions in the Windows XP slot tables, IUnknown's three first. Declared
// here, apart from the library's and the stand-in's declarations.
enum ComponentsSlot {
  // Indexes count from zero, so an interface's own methods start at 3. Slot casts whatever it
  // finds there, so a wrong number compiles and calls another method with the wrong arguments.
  kRelease = 2,
  kInitializeForBackup = 5,
  kSetBackupState = 6,
  kGatherWriterMetadata = 8,
  kPrepareForBackup = 13,
  kBackupComplete = 26,
  kStartSnapshotSet = 33,
  kAddToSnapshotSet = 34,
  kDoSnapshotSet = 35,
  kGetSnapshotProperties = 40,
};
enum AsyncSlot { kAsyncRelease = 2, kAsyncWait = 4, kAsyncQueryStatus = 5 };

// A COM object begins with a pointer to its method table, so an interface pointer can be viewed as
// an Object pointer. Objects are made by the service and only pointed to here.
struct Object {
  void *const *Slots;
};

// The object is passed explicitly as the first argument, as __stdcall COM methods expect. The
// callee pops the arguments, so each parameter list must match exactly.
typedef HRESULT(__stdcall *CreateFunction)(Object **components);
typedef void(__stdcall *FreePropertiesFunction)(VSS_SNAPSHOT_PROP *properties);
typedef ULONG(__stdcall *ReleaseMethod)(Object *self);
typedef HRESULT(__stdcall *InitializeForBackupMethod)(Object *self, BSTR xml);
typedef HRESULT(__stdcall *SetBackupStateMethod)(Object *self, bool selectComponents, bool bootableSystemState,
                                                 VSS_BACKUP_TYPE type, bool partialFileSupport);
// One type serves four steps, which share the shape of handing back an async object: gathering
// metadata, preparing, making the copy and completing the backup.
typedef HRESULT(__stdcall *AsyncStepMethod)(Object *self, Object **async);
typedef HRESULT(__stdcall *StartSnapshotSetMethod)(Object *self, VSS_ID *setId);
typedef HRESULT(__stdcall *AddToSnapshotSetMethod)(Object *self, WCHAR *volume, VSS_ID provider, VSS_ID *id);
typedef HRESULT(__stdcall *GetSnapshotPropertiesMethod)(Object *self, VSS_ID id, VSS_SNAPSHOT_PROP *properties);
typedef HRESULT(__stdcall *WaitMethod)(Object *self);  // the XP Wait takes no time limit
typedef HRESULT(__stdcall *QueryStatusMethod)(Object *self, HRESULT *status, INT *reserved);

template <typename Method>
Method Slot(Object *object, int slot) {
  return reinterpret_cast<Method>(object->Slots[slot]);
}

ULONG Release(Object *object) { return Slot<ReleaseMethod>(object, kRelease)(object); }

// Starts an asynchronous step, waits for it and reads its status, as the
// library does; the async object is released on every path.
bool RunAsyncStep(Object *components, int slot) {
  Object *async = nullptr;
  // Success without an async object also counts as failure, because there would be nothing to wait
  // on or release.
  if (FAILED(Slot<AsyncStepMethod>(components, slot)(components, &async)) || async == nullptr) return false;
  HRESULT status = E_FAIL;
  // QueryStatus's own result says only that the query worked; the step's outcome is in status. If
  // both calls succeed but status holds E_FAIL, the step has failed.
  bool done = SUCCEEDED(Slot<WaitMethod>(async, kAsyncWait)(async)) &&
              SUCCEEDED(Slot<QueryStatusMethod>(async, kAsyncQueryStatus)(async, &status, nullptr)) &&
              SUCCEEDED(status);
  Slot<ReleaseMethod>(async, kAsyncRelease)(async);
  return done;
}

// Length of "\\?\GLOBALROOT" before the kernel device path.
const size_t kGlobalRootChars = 14;

// The service's part of a start: from the requester object to the kernel
// device path of the copy.
bool MakeCopy(Object *components, char letter, void *freeProperties, WCHAR *kernelPath, size_t pathChars) {
  if (FAILED(Slot<InitializeForBackupMethod>(components, kInitializeForBackup)(components, nullptr))) return false;
  if (FAILED(Slot<SetBackupStateMethod>(components, kSetBackupState)(components, false, true, VSS_BT_FULL, false)))
    return false;
  if (!RunAsyncStep(components, kGatherWriterMetadata)) return false;
  VSS_ID setId, snapshotId;
  if (FAILED(Slot<StartSnapshotSetMethod>(components, kStartSnapshotSet)(components, &setId))) return false;
  WCHAR volume[4] = {static_cast<WCHAR>(letter), L':', L'\\', 0};
  const VSS_ID anyProvider = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
  if (FAILED(Slot<AddToSnapshotSetMethod>(components, kAddToSnapshotSet)(components, volume, anyProvider,
                                                                         &snapshotId)))
    return false;
  // Preparation must have finished before the copy is made, so each step is waited for in turn.
  if (!RunAsyncStep(components, kPrepareForBackup)) return false;
  if (!RunAsyncStep(components, kDoSnapshotSet)) return false;

  VSS_SNAPSHOT_PROP properties;
  memset(&properties, 0, sizeof properties);
  if (FAILED(Slot<GetSnapshotPropertiesMethod>(components, kGetSnapshotProperties)(components, snapshotId,
                                                                                   &properties)))
    return false;
  const WCHAR *name = properties.m_pwszSnapshotDeviceObject;
  size_t length = name != nullptr ? wcslen(name) : 0;
  // With "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1" the length is 47, so 33 characters
  // remain and 34 are copied with the terminator. The strict comparison with pathChars keeps room
  // for that terminator.
  bool copied = length > kGlobalRootChars && length - kGlobalRootChars < pathChars;
  if (copied) memcpy(kernelPath, name + kGlobalRootChars, (length - kGlobalRootChars + 1) * sizeof(WCHAR));
  // Comes after the copy, because name points to a string that this call frees.
  reinterpret_cast<FreePropertiesFunction>(freeProperties)(&properties);
  return copied;
}

// An abandoned mutex counts as locked, since that wait result also grants ownership. The caller
// must release it.
bool Lock(HANDLE mutex) { return WaitForSingleObject(mutex, INFINITE) != WAIT_FAILED; }

}  // namespace

bool ServiceFloor::Load() {
  HMODULE service = LoadLibraryW(vsstest::BesideThisProgram(L"vssapi.dll").c_str());
  if (service == NULL) return false;
  // The export has a decorated C++ name, which GetProcAddress must match exactly.
  Create = reinterpret_cast<void *>(
      GetProcAddress(service, "?CreateVssBackupComponents@@YGJPAPAVIVssBackupComponents@@@Z"));
  FreeProperties = reinterpret_cast<void *>(GetProcAddress(service, MAKEINTRESOURCEA(6)));
  return Create != nullptr && FreeProperties != nullptr;
}

bool ServiceFloor::Cycle(HANDLE mutex, char letter) {
  // Start: under the lock, make the copy and define "0:" to it.
  if (!Lock(mutex)) return false;
  Object *components = nullptr;
  WCHAR kernelPath[262];
  // The chain stops at the first failure, so kernelPath is read only after MakeCopy has filled it,
  // and a failed chain leaves no "0:" of its own.
  bool made = SUCCEEDED(reinterpret_cast<CreateFunction>(Create)(&components)) && components != nullptr &&
              MakeCopy(components, letter, FreeProperties, kernelPath, 262) &&
              DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"0:", kernelPath);
  ReleaseMutex(mutex);
  if (!made) {
    if (components != nullptr) Release(components);
    return false;
  }
  // End: under the lock, remove "0:", report completion, release the copy.
  if (!Lock(mutex)) return false;
  bool ended = DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"0:", NULL) != 0;
  // RunAsyncStep stands left of && so that completion is reported even when removing "0:" failed.
  ended = RunAsyncStep(components, kBackupComplete) && ended;
  Release(components);
  ReleaseMutex(mutex);
  return ended;
}

}  // namespace bench
