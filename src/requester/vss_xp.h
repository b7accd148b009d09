// The Windows XP edition of the shadow-copy requester interfaces.
//
// Declared here from their published method positions instead of taken from
// <vsbackup.h>, which declares a later edition with another method order.
// Only the slots this library calls are named; the others are placeholders
// so that every named method sits at its XP position (checked below).
#ifndef VSSSHARE_VSS_XP_H
#define VSSSHARE_VSS_XP_H

#include <windows.h>
#include <stddef.h>
#include <vss.h>  // VSS_ID, VSS_SNAPSHOT_PROP, VSS_BACKUP_TYPE

struct XpVssAsync;
struct XpVssBackupComponents;

typedef void (*XpUnusedSlot)();

struct XpVssAsyncVtbl {
  HRESULT(STDMETHODCALLTYPE *QueryInterface)(XpVssAsync *, REFIID, void **);  // 0
  ULONG(STDMETHODCALLTYPE *AddRef)(XpVssAsync *);                             // 1
  ULONG(STDMETHODCALLTYPE *Release)(XpVssAsync *);                            // 2
  XpUnusedSlot Cancel;                                                        // 3
  HRESULT(STDMETHODCALLTYPE *Wait)(XpVssAsync *);                             // 4: no time-out on XP
  HRESULT(STDMETHODCALLTYPE *QueryStatus)(XpVssAsync *, HRESULT *status, INT *reserved);  // 5
};

struct XpVssAsync {
  const XpVssAsyncVtbl *lpVtbl;
};

struct XpVssBackupComponentsVtbl {
  HRESULT(STDMETHODCALLTYPE *QueryInterface)(XpVssBackupComponents *, REFIID, void **);  // 0
  ULONG(STDMETHODCALLTYPE *AddRef)(XpVssBackupComponents *);                             // 1
  ULONG(STDMETHODCALLTYPE *Release)(XpVssBackupComponents *);                            // 2
  XpUnusedSlot Unused3[2];                                                               // 3-4
  HRESULT(STDMETHODCALLTYPE *InitializeForBackup)(XpVssBackupComponents *, BSTR document);  // 5
  HRESULT(STDMETHODCALLTYPE *SetBackupState)(XpVssBackupComponents *, bool selectComponents,
                                             bool bootableSystemState, VSS_BACKUP_TYPE type,
                                             bool partialFileSupport);  // 6
  XpUnusedSlot Unused7;                                                 // 7
  HRESULT(STDMETHODCALLTYPE *GatherWriterMetadata)(XpVssBackupComponents *, XpVssAsync **);  // 8
  XpUnusedSlot Unused9[4];                                                                  // 9-12
  HRESULT(STDMETHODCALLTYPE *PrepareForBackup)(XpVssBackupComponents *, XpVssAsync **);     // 13
  XpUnusedSlot Unused14[12];                                                                // 14-25
  HRESULT(STDMETHODCALLTYPE *BackupComplete)(XpVssBackupComponents *, XpVssAsync **);       // 26
  XpUnusedSlot Unused27[6];                                                                 // 27-32
  HRESULT(STDMETHODCALLTYPE *StartSnapshotSet)(XpVssBackupComponents *, VSS_ID *setId);     // 33
  HRESULT(STDMETHODCALLTYPE *AddToSnapshotSet)(XpVssBackupComponents *, WCHAR *volumeName,
                                               VSS_ID providerId, VSS_ID *snapshotId);     // 34
  HRESULT(STDMETHODCALLTYPE *DoSnapshotSet)(XpVssBackupComponents *, XpVssAsync **);        // 35
  XpUnusedSlot Unused36[4];                                                                 // 36-39
  HRESULT(STDMETHODCALLTYPE *GetSnapshotProperties)(XpVssBackupComponents *, VSS_ID snapshotId,
                                                    VSS_SNAPSHOT_PROP *properties);         // 40
};

struct XpVssBackupComponents {
  const XpVssBackupComponentsVtbl *lpVtbl;
};

#define XP_SLOT(vtbl, method, position) \
  static_assert(offsetof(vtbl, method) == (position) * sizeof(void *), #method " slot")
XP_SLOT(XpVssAsyncVtbl, Release, 2);
XP_SLOT(XpVssAsyncVtbl, Wait, 4);
XP_SLOT(XpVssAsyncVtbl, QueryStatus, 5);
XP_SLOT(XpVssBackupComponentsVtbl, Release, 2);
XP_SLOT(XpVssBackupComponentsVtbl, InitializeForBackup, 5);
XP_SLOT(XpVssBackupComponentsVtbl, SetBackupState, 6);
XP_SLOT(XpVssBackupComponentsVtbl, GatherWriterMetadata, 8);
XP_SLOT(XpVssBackupComponentsVtbl, PrepareForBackup, 13);
XP_SLOT(XpVssBackupComponentsVtbl, BackupComplete, 26);
XP_SLOT(XpVssBackupComponentsVtbl, StartSnapshotSet, 33);
XP_SLOT(XpVssBackupComponentsVtbl, AddToSnapshotSet, 34);
XP_SLOT(XpVssBackupComponentsVtbl, DoSnapshotSet, 35);
XP_SLOT(XpVssBackupComponentsVtbl, GetSnapshotProperties, 40);
#undef XP_SLOT

// The service fills the whole structure; a smaller one would corrupt the stack.
static_assert(sizeof(VSS_SNAPSHOT_PROP) == 96, "VSS_SNAPSHOT_PROP size");
static_assert(offsetof(VSS_SNAPSHOT_PROP, m_pwszSnapshotDeviceObject) == 36,
              "device object name position");

// Bound at load time through the import library made from vssapi.def:
// the first by its XP export name, the second by ordinal 6.
extern "C" HRESULT WINAPI CreateVssBackupComponents(XpVssBackupComponents **components);
extern "C" void WINAPI VssFreeSnapshotProperties(VSS_SNAPSHOT_PROP *properties);

#endif
