// One shadow copy made as a full-backup requester, and its end.
#include <wchar.h>
#include "requester.h"
#include "vss_xp.h"
#include "../platform/platform.h"

namespace {

struct ShadowCopyRequest {
  bool BackupPrepared;  // writers prepared: completion must be reported at the end
  XpVssBackupComponents *Components;
};

// The copy the process holds, and the one being made by a start in progress.
ShadowCopyRequest *CurrentRequest;
ShadowCopyRequest *PendingRequest;

// Length of the "\\?\GLOBALROOT" prefix of the service's device-object name.
const size_t kGlobalRootPrefixChars = 14;

const VSS_ID kServiceChoosesProvider = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

void ReleaseAsync(XpVssAsync *async) {
  if (async != NULL) async->lpVtbl->Release(async);
}

// Keeps `hr` as the cause when it is a failure. True for a success.
bool Succeeded(HRESULT hr, DWORD *cause) {
  if (SUCCEEDED(hr)) return true;
  *cause = static_cast<DWORD>(hr);
  return false;
}

// Waits for one asynchronous operation. Only a negative status is failure:
// cancelled and pending operations are not errors of the operation itself.
// The failing result of Wait or QueryStatus, or the failing status, is the cause.
bool AwaitAsync(XpVssAsync *async, DWORD *cause) {
  if (!Succeeded(async->lpVtbl->Wait(async), cause)) return false;
  HRESULT status = 0;
  if (!Succeeded(async->lpVtbl->QueryStatus(async, &status, NULL), cause)) return false;
  return Succeeded(status, cause);
}

typedef HRESULT(STDMETHODCALLTYPE *AsyncStep)(XpVssBackupComponents *, XpVssAsync **);

// Runs one asynchronous step: `callFailed` when it could not be started,
// `waitFailed` when it did not succeed (a call that hands back no async
// object among them), 0 otherwise. The async object is released on every path.
int RunAsyncStep(XpVssBackupComponents *components, AsyncStep step, int callFailed,
                 int waitFailed, DWORD *cause) {
  XpVssAsync *async = NULL;
  int result = 0;
  if (!Succeeded(step(components, &async), cause)) {
    result = callFailed;
  } else if (async == NULL) {
    *cause = kCauseNoObject;
    result = waitFailed;
  } else if (!AwaitAsync(async, cause)) {
    result = waitFailed;
  }
  ReleaseAsync(async);
  return result;
}

ShadowCopyRequest *NewRequest() {
  void *memory = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ShadowCopyRequest));
  return static_cast<ShadowCopyRequest *>(memory);
}

// Releases the requester object, which ends its shadow copy, and frees the
// record. Completion is reported first when the writers were prepared.
int FinishRequest(ShadowCopyRequest *request, DWORD *cause) {
  if (request == NULL) return 0;
  int result = 0;
  XpVssBackupComponents *components = request->Components;
  if (request->BackupPrepared && components != NULL)
    result = RunAsyncStep(components, components->lpVtbl->BackupComplete, -2, -3, cause);
  if (components != NULL) components->lpVtbl->Release(components);
  HeapFree(GetProcessHeap(), 0, request);
  return result;
}

// Copies the kernel device path out of the device-object name. False when
// the name is too short for its prefix or the path does not fit.
bool CopyKernelPath(const wchar_t *deviceObject, wchar_t devicePath[kDevicePathChars]) {
  if (deviceObject == NULL) return false;
  size_t length = wcslen(deviceObject);
  if (length <= kGlobalRootPrefixChars) return false;
  size_t pathChars = length - kGlobalRootPrefixChars;
  if (pathChars + 1 > static_cast<size_t>(kDevicePathChars)) return false;
  memcpy(devicePath, deviceObject + kGlobalRootPrefixChars, (pathChars + 1) * sizeof(wchar_t));
  return true;
}

bool HoldsStrings(const VSS_SNAPSHOT_PROP &properties) {
  return properties.m_pwszSnapshotDeviceObject != NULL || properties.m_pwszOriginalVolumeName != NULL ||
         properties.m_pwszOriginatingMachine != NULL || properties.m_pwszServiceMachine != NULL ||
         properties.m_pwszExposedName != NULL || properties.m_pwszExposedPath != NULL;
}

int ReadDevicePath(XpVssBackupComponents *components, VSS_ID snapshotId,
                   wchar_t devicePath[kDevicePathChars], DWORD *cause) {
  VSS_SNAPSHOT_PROP properties;
  memset(&properties, 0, sizeof properties);
  HRESULT hr = components->lpVtbl->GetSnapshotProperties(components, snapshotId, &properties);
  bool copied = Succeeded(hr, cause);
  if (copied && !CopyKernelPath(properties.m_pwszSnapshotDeviceObject, devicePath)) {
    *cause = kCauseBadDeviceName;
    copied = false;
  }
  // A failing service may still have filled in strings; they are ours to free.
  if (SUCCEEDED(hr) || HoldsStrings(properties)) VssFreeSnapshotProperties(&properties);
  return copied ? 0 : -12;
}

// The conversation with the service, from the requester object to the device path.
int MakeShadowCopy(ShadowCopyRequest *request, char letter, wchar_t devicePath[kDevicePathChars],
                   DWORD *cause) {
  if (!Succeeded(CreateVssBackupComponents(&request->Components), cause)) return -1;
  if (request->Components == NULL) {
    *cause = kCauseNoObject;
    return -1;
  }
  XpVssBackupComponents *components = request->Components;
  const XpVssBackupComponentsVtbl *vtbl = components->lpVtbl;

  if (!Succeeded(vtbl->InitializeForBackup(components, NULL), cause)) return -2;
  if (!Succeeded(vtbl->SetBackupState(components, false, true, VSS_BT_FULL, false), cause)) return -3;
  int result = RunAsyncStep(components, vtbl->GatherWriterMetadata, -4, -5, cause);
  if (result != 0) return result;

  VSS_ID setId, snapshotId;
  if (!Succeeded(vtbl->StartSnapshotSet(components, &setId), cause)) return -6;
  WCHAR volumeName[4];  // "C:\" and the terminator
  volumeName[0] = static_cast<WCHAR>(letter);
  volumeName[1] = L':';
  volumeName[2] = L'\\';
  volumeName[3] = 0;
  if (!Succeeded(vtbl->AddToSnapshotSet(components, volumeName, kServiceChoosesProvider, &snapshotId),
                 cause))
    return -7;

  result = RunAsyncStep(components, vtbl->PrepareForBackup, -8, -9, cause);
  if (result != 0) return result;
  request->BackupPrepared = true;
  result = RunAsyncStep(components, vtbl->DoSnapshotSet, -10, -11, cause);
  if (result != 0) return result;
  return ReadDevicePath(components, snapshotId, devicePath, cause);
}

// Releases a request nobody used. Completion is not reported: nothing was
// backed up, and writers could take it as a finished backup and discard
// what they keep for one.
void AbandonRequest(ShadowCopyRequest *request) {
  if (request == NULL) return;
  request->BackupPrepared = false;
  DWORD ignored = 0;
  FinishRequest(request, &ignored);
}

}  // namespace

int BeginShadowCopy(char letter, wchar_t devicePath[kDevicePathChars], DWORD *cause) {
  // Other editions order the interfaces' methods differently: calling them
  // through this layout would call the wrong methods.
  DWORD unsupported = UnsupportedEdition();
  if (unsupported != 0) {
    *cause = unsupported;
    return kEditionRefused;
  }
  ShadowCopyRequest *request = NewRequest();
  if (request == NULL) {
    *cause = kCauseNoMemory;
    return -1;
  }
  int result = MakeShadowCopy(request, letter, devicePath, cause);
  if (result != 0) {
    AbandonRequest(request);
    return result;
  }
  PendingRequest = request;
  return 0;
}

void KeepShadowCopy() {
  DWORD ignored = 0;
  FinishRequest(CurrentRequest, &ignored);
  CurrentRequest = PendingRequest;
  PendingRequest = NULL;
}

void DropShadowCopy() {
  AbandonRequest(PendingRequest);
  PendingRequest = NULL;
}

int EndShadowCopy(DWORD *cause) {
  int result = FinishRequest(CurrentRequest, cause);
  CurrentRequest = NULL;
  return result;
}
