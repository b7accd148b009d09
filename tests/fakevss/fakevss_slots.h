// The Windows XP shapes of IVssBackupComponents and IVssAsync as the service
// lays them out: method positions in the slot table (IUnknown's three first)
// and the signatures of the methods the requester may call. Declared here on
// purpose, apart from the library and the platform headers, so that a method
// the library puts in the wrong place lands on a trap instead of a twin.
#ifndef FAKEVSS_SLOTS_H
#define FAKEVSS_SLOTS_H

#include <windows.h>
#include <vss.h>

namespace fakevss {

// IVssBackupComponents slot positions.
enum ComponentsSlot {
  kComponentsQueryInterface = 0,
  kComponentsAddRef = 1,
  kComponentsRelease = 2,
  kInitializeForBackup = 5,
  kSetBackupState = 6,
  kGatherWriterMetadata = 8,
  kPrepareForBackup = 13,
  kBackupComplete = 26,
  kStartSnapshotSet = 33,
  kAddToSnapshotSet = 34,
  kDoSnapshotSet = 35,
  kGetSnapshotProperties = 40,
  kComponentsSlotCount = 48  // every position not named above is a trap
};

// IVssAsync slot positions.
enum AsyncSlot {
  kAsyncQueryInterface = 0,
  kAsyncAddRef = 1,
  kAsyncRelease = 2,
  kAsyncCancel = 3,  // a trap too: the requester never cancels
  kAsyncWait = 4,
  kAsyncQueryStatus = 5,
  kAsyncSlotCount = 8
};

// An interface pointer: the object starts with a pointer to its slot table.
struct Object {
  void *const *Slots;
};

// Method signatures, `this` first. The bool arguments of SetBackupState are
// one byte in a 4-byte stack slot: taken as the whole slot, read as its low
// byte, so that whatever the caller put there shows in the log.
typedef HRESULT(__stdcall *QueryInterfaceMethod)(Object *self, REFIID iid, void **out);
typedef ULONG(__stdcall *AddRefMethod)(Object *self);
typedef ULONG(__stdcall *ReleaseMethod)(Object *self);
typedef HRESULT(__stdcall *InitializeForBackupMethod)(Object *self, BSTR xml);
typedef HRESULT(__stdcall *SetBackupStateMethod)(Object *self, DWORD selectComponents,
                                                 DWORD bootableSystemState, LONG backupType,
                                                 DWORD partialFileSupport);
typedef HRESULT(__stdcall *AsyncStepMethod)(Object *self, Object **async);  // Gather, Prepare, Do, BackupComplete
typedef HRESULT(__stdcall *StartSnapshotSetMethod)(Object *self, VSS_ID *setId);
typedef HRESULT(__stdcall *AddToSnapshotSetMethod)(Object *self, WCHAR *volumeName, VSS_ID providerId,
                                                   VSS_ID *snapshotId);
typedef HRESULT(__stdcall *GetSnapshotPropertiesMethod)(Object *self, VSS_ID snapshotId,
                                                        VSS_SNAPSHOT_PROP *properties);
typedef HRESULT(__stdcall *WaitMethod)(Object *self);
typedef HRESULT(__stdcall *QueryStatusMethod)(Object *self, HRESULT *status, INT *reserved);

// The exports, by the names the requester links to.
typedef HRESULT(__stdcall *CreateComponentsFunction)(Object **out);
typedef void(__stdcall *FreeSnapshotPropertiesFunction)(VSS_SNAPSHOT_PROP *properties);
const char kCreateComponentsExport[] = "?CreateVssBackupComponents@@YGJPAPAVIVssBackupComponents@@@Z";
const WORD kFreeSnapshotPropertiesOrdinal = 6;

static_assert(sizeof(VSS_SNAPSHOT_PROP) == 96, "the 32-bit properties record is 96 bytes");
static_assert(offsetof(VSS_SNAPSHOT_PROP, m_pwszSnapshotDeviceObject) == 36,
              "the device-object name sits at offset 36");

}  // namespace fakevss

#endif
