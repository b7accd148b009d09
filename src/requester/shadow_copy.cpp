// One shadow copy made as a full-backup requester, and its end.
#include <wchar.h>
#include "requester.h"
#include "vss_xp.h"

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

// Waits for one asynchronous operation. Only a negative status is failure:
// cancelled and pending operations are not errors of the operation itself.
bool AwaitAsync(XpVssAsync *async) {
  if (FAILED(async->lpVtbl->Wait(async))) return false;
  HRESULT status = 0;
  if (FAILED(async->lpVtbl->QueryStatus(async, &status, NULL))) return false;
  return !FAILED(status);
}

typedef HRESULT(STDMETHODCALLTYPE *AsyncStep)(XpVssBackupComponents *, XpVssAsync **);

// Runs one asynchronous step: `callFailed` when it could not be started,
// `waitFailed` when it did not succeed, 0 otherwise. The async object is
// released on every path.
int RunAsyncStep(XpVssBackupComponents *components, AsyncStep step, int callFailed,
                 int waitFailed) {
  XpVssAsync *async = NULL;
  int result = 0;
  if (FAILED(step(components, &async)))
    result = callFailed;
  else if (async == NULL || !AwaitAsync(async))
    result = waitFailed;
  ReleaseAsync(async);
  return result;
}

ShadowCopyRequest *NewRequest() {
  void *memory = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ShadowCopyRequest));
  return static_cast<ShadowCopyRequest *>(memory);
}

// Releases the requester object, which ends its shadow copy, and frees the
// record. Completion is reported first when the writers were prepared.
int FinishRequest(ShadowCopyRequest *request) {
  if (request == NULL) return 0;
  int result = 0;
  XpVssBackupComponents *components = request->Components;
  if (request->BackupPrepared && components != NULL)
    result = RunAsyncStep(components, components->lpVtbl->BackupComplete, -2, -3);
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
                   wchar_t devicePath[kDevicePathChars]) {
  VSS_SNAPSHOT_PROP properties;
  memset(&properties, 0, sizeof properties);
  HRESULT hr = components->lpVtbl->GetSnapshotProperties(components, snapshotId, &properties);
  bool copied = SUCCEEDED(hr) && CopyKernelPath(properties.m_pwszSnapshotDeviceObject, devicePath);
  // A failing service may still have filled in strings; they are ours to free.
  if (SUCCEEDED(hr) || HoldsStrings(properties)) VssFreeSnapshotProperties(&properties);
  return copied ? 0 : -12;
}

// The conversation with the service, from the requester object to the device path.
int MakeShadowCopy(ShadowCopyRequest *request, char letter, wchar_t devicePath[kDevicePathChars]) {
  if (FAILED(CreateVssBackupComponents(&request->Components)) || request->Components == NULL)
    return -1;
  XpVssBackupComponents *components = request->Components;
  const XpVssBackupComponentsVtbl *vtbl = components->lpVtbl;

  if (FAILED(vtbl->InitializeForBackup(components, NULL))) return -2;
  if (FAILED(vtbl->SetBackupState(components, false, true, VSS_BT_FULL, false))) return -3;
  int result = RunAsyncStep(components, vtbl->GatherWriterMetadata, -4, -5);
  if (result != 0) return result;

  VSS_ID setId, snapshotId;
  if (FAILED(vtbl->StartSnapshotSet(components, &setId))) return -6;
  WCHAR volumeName[4];  // "C:\" and the terminator
  volumeName[0] = static_cast<WCHAR>(letter);
  volumeName[1] = L':';
  volumeName[2] = L'\\';
  volumeName[3] = 0;
  if (FAILED(vtbl->AddToSnapshotSet(components, volumeName, kServiceChoosesProvider, &snapshotId)))
    return -7;

  result = RunAsyncStep(components, vtbl->PrepareForBackup, -8, -9);
  if (result != 0) return result;
  request->BackupPrepared = true;
  result = RunAsyncStep(components, vtbl->DoSnapshotSet, -10, -11);
  if (result != 0) return result;
  return ReadDevicePath(components, snapshotId, devicePath);
}

}  // namespace

int BeginShadowCopy(char letter, wchar_t devicePath[kDevicePathChars]) {
  ShadowCopyRequest *request = NewRequest();
  if (request == NULL) return -1;
  int result = MakeShadowCopy(request, letter, devicePath);
  if (result != 0) {
    // Nothing was backed up, so completion is not reported: writers could
    // take it as a finished backup and discard what they keep for one.
    request->BackupPrepared = false;
    FinishRequest(request);
    return result;
  }
  PendingRequest = request;
  return 0;
}

void KeepShadowCopy() {
  FinishRequest(CurrentRequest);
  CurrentRequest = PendingRequest;
  PendingRequest = NULL;
}

void DropShadowCopy() {
  FinishRequest(PendingRequest);
  PendingRequest = NULL;
}

int EndShadowCopy() {
  int result = FinishRequest(CurrentRequest);
  CurrentRequest = NULL;
  return result;
}
