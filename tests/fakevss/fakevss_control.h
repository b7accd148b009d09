/*
 * Control of the stand-in shadow copy service (the vssapi.dll the tests put
 * beside their programs). Tests configure faults and device names, read the
 * counters and the call log; host processes started by a test see the same
 * state, because it lives in a named section shared by every process of the
 * Wine prefix. Link the `fakevss_control` library: it resolves these
 * functions from vssapi.dll beside the program at first use (and keeps that
 * DLL loaded for the life of the process).
 *
 * Call FakeVss_Reset() at the start of every test.
 *
 * The call log
 * ------------
 * One line per call into the service, in call order across all processes.
 * Stored lines start with the calling process id: "[1234] C1.Wait -> 0x00000000".
 * FakeVss_LogLines() gives them without that prefix.
 *
 * Objects are named by kind and creation order since the last reset:
 * C1, C2, ... requester objects (IVssBackupComponents); A1, A2, ... async
 * objects (IVssAsync); P1, P2, ... snapshot properties handed out.
 * After "->" comes what the call handed back when it succeeded (an object,
 * an id, a status, a reference count, or the HRESULT 0x%08X for methods that
 * hand back nothing); "failed 0x%08X" when it returned a failure, followed by
 * ", <output>" when it still handed something back. Strings are quoted, a
 * null pointer is written null, ids as {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
 *
 * A successful start, as the library has the conversation:
 *   CreateVssBackupComponents -> C1
 *   C1.InitializeForBackup(null) -> 0x00000000
 *   C1.SetBackupState(0,1,1,0) -> 0x00000000
 *   C1.GatherWriterMetadata -> A1
 *   A1.Wait -> 0x00000000
 *   A1.QueryStatus -> 0x0004230A
 *   A1.Release -> 0
 *   C1.StartSnapshotSet -> {00000000-5E70-0000-0000-000000000001}
 *   C1.AddToSnapshotSet("C:\", {00000000-0000-0000-0000-000000000000}) -> {00000000-5A90-0000-0000-000000000001}
 *   C1.PrepareForBackup -> A2
 *   A2.Wait -> 0x00000000
 *   A2.QueryStatus -> 0x0004230A
 *   A2.Release -> 0
 *   C1.DoSnapshotSet -> A3
 *   A3.Wait -> 0x00000000
 *   A3.QueryStatus -> 0x0004230A
 *   A3.Release -> 0
 *   C1.GetSnapshotProperties({00000000-5A90-0000-0000-000000000001}) -> P1 "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1"
 *   VssFreeSnapshotProperties(P1)
 * and its end:
 *   C1.BackupComplete -> A4
 *   A4.Wait -> 0x00000000
 *   A4.QueryStatus -> 0x0004230A
 *   A4.Release -> 0
 *   C1.Release -> 0
 *
 * Other lines:
 *   C1.AddRef -> 2                     the new reference count
 *   C1.QueryInterface({iid}) -> C1     IUnknown only; failed 0x80004002 otherwise
 *   A2.QueryStatus -> 0x00042309       before Wait the operation is still pending
 *   C1.GatherWriterMetadata -> failed 0x80042302
 *   C1.GatherWriterMetadata -> failed 0x80042302, A2
 *   C1.GatherWriterMetadata -> null    succeeded but handed back no object
 *   C1.GetSnapshotProperties({id}) -> P2 null   a null device-object name
 *   A2.Wait (blocked)                  a BLOCK fault holds the call; its
 *                                      result line follows once released
 *   VssFreeSnapshotProperties(P1 again)        freed before
 *   VssFreeSnapshotProperties(0x0022FD40 unknown)   not handed out here
 *   VssFreeSnapshotProperties(null)
 *   NOTE <text>                        written by FakeVss_Note
 *   TRAP IVssBackupComponents slot 7   a method the library must never call;
 *                                      the process ends with FAKEVSS_EXIT_TRAP
 *   MISUSE C1.Release after its last Release   the process ends with
 *                                      FAKEVSS_EXIT_MISUSE
 *   LOG FULL                           later lines are dropped
 * With frozen copies turned on (FakeVss_SetFrozenFolder), inside the Wait
 * that makes the copy and the last Release that ends it:
 *   FROZEN C1 0: linked to a copy of "C:\data", 2 files
 *   FROZEN C2 0: in use by C1, no link
 *   FROZEN C1 X: linked to the same copy    with FakeVss_SetFrozenLetter
 *   FROZEN C1 X: link removed               before the copy's own line
 *   FROZEN C1 0: link and copy removed
 *   FROZEN C1 failed: <what, with the error>
 *
 * Rules the service keeps (a violation returns VSS_E_BAD_STATE 0x80042301
 * unless said otherwise):
 *   - InitializeForBackup first, once; every other method needs it.
 *   - StartSnapshotSet once (again: 0x80042316) before AddToSnapshotSet.
 *   - AddToSnapshotSet takes one volume "X:\" (else VSS_E_OBJECT_NOT_FOUND
 *     0x80042308; null: E_INVALIDARG) and the null provider id or the
 *     service's own {00000000-9A0F-0000-0000-000000000001} (else
 *     VSS_E_PROVIDER_NOT_REGISTERED 0x80042304).
 *   - DoSnapshotSet needs a volume and a completed PrepareForBackup.
 *   - An async operation completes in Wait: QueryStatus before it reports
 *     VSS_S_ASYNC_PENDING. The shadow copy is made when DoSnapshotSet's
 *     operation completes with VSS_S_ASYNC_FINISHED, and ends at the last
 *     Release of its requester object.
 *   - GetSnapshotProperties knows only the snapshot id that AddToSnapshotSet
 *     of the same object handed out, once the copy is made (else
 *     VSS_E_OBJECT_NOT_FOUND).
 *   - BackupComplete needs a made copy.
 *   - Null output pointers: E_POINTER (GetSnapshotProperties: E_INVALIDARG).
 *
 * Faults, the device-name choice and counters are shared by all processes: an
 * armed fault fires in whichever process makes the call. Objects made before
 * a reset keep working, but their releases no longer change the live counters
 * or the reference counts FakeVss_GetRefCount reads.
 */
#ifndef FAKEVSS_CONTROL_H
#define FAKEVSS_CONTROL_H

#include <stddef.h> /* wchar_t */

#ifdef __cplusplus
extern "C" {
#endif

/* Status values an async object can report (QueryStatus). */
#define FAKEVSS_S_ASYNC_PENDING   0x00042309L
#define FAKEVSS_S_ASYNC_FINISHED  0x0004230AL /* the default */
#define FAKEVSS_S_ASYNC_CANCELLED 0x0004230BL

/* Exit codes of a process the stand-in ends. */
#define FAKEVSS_EXIT_TRAP      86 /* a method that must never be called was called */
#define FAKEVSS_EXIT_MISUSE    87 /* a call on an object after its last Release */
#define FAKEVSS_EXIT_BLOCKED   88 /* a BLOCK fault was not released within FAKEVSS_BLOCK_LIMIT_MS */
#define FAKEVSS_EXIT_NO_STATE  89 /* the shared state could not be opened or locked */
#define FAKEVSS_EXIT_NO_CONTROL 90 /* fakevss_control: vssapi.dll beside the program is not the stand-in */

/* A blocked step gives up the process after this long, so that no test hangs. */
#define FAKEVSS_BLOCK_LIMIT_MS 120000

/* The steps of the conversation a fault can be armed for. */
typedef enum FakeVssStep {
  FAKEVSS_STEP_CREATE = 0,            /* CreateVssBackupComponents */
  FAKEVSS_STEP_INITIALIZE_FOR_BACKUP,
  FAKEVSS_STEP_SET_BACKUP_STATE,
  FAKEVSS_STEP_GATHER_WRITER_METADATA, /* async */
  FAKEVSS_STEP_START_SNAPSHOT_SET,
  FAKEVSS_STEP_ADD_TO_SNAPSHOT_SET,
  FAKEVSS_STEP_PREPARE_FOR_BACKUP,    /* async */
  FAKEVSS_STEP_DO_SNAPSHOT_SET,       /* async */
  FAKEVSS_STEP_GET_SNAPSHOT_PROPERTIES,
  FAKEVSS_STEP_BACKUP_COMPLETE,       /* async */
  FAKEVSS_STEP_COUNT
} FakeVssStep;

/* What an armed fault does. `value` is the HRESULT (or status) it uses. */
typedef enum FakeVssFaultKind {
  FAKEVSS_FAULT_NONE = 0,
  /* The call returns `value` (a failure code) and hands back nothing. */
  FAKEVSS_FAULT_FAIL,
  /* The call returns `value` but still hands back its output: the requester
     object (CREATE), an async object (async steps; it reports `value` as its
     status and does nothing), the id (START_SNAPSHOT_SET,
     ADD_TO_SNAPSHOT_SET) or filled properties (GET_SNAPSHOT_PROPERTIES). */
  FAKEVSS_FAULT_FAIL_WITH_OUTPUT,
  /* Async steps: Wait returns `value`; the operation stays pending. */
  FAKEVSS_FAULT_WAIT_FAILS,
  /* Async steps: QueryStatus returns `value` and writes no status; the
     operation itself completes normally in Wait. */
  FAKEVSS_FAULT_QUERY_STATUS_FAILS,
  /* Async steps: QueryStatus always reports `value` (pending, finished,
     cancelled or a failure code) and the operation ends with it; only
     FAKEVSS_S_ASYNC_FINISHED counts as success. */
  FAKEVSS_FAULT_STATUS,
  /* CREATE and async steps: the call returns S_OK but hands back null. */
  FAKEVSS_FAULT_NULL_OBJECT,
  /* The step blocks (inside the call; in Wait for async steps) until
     FakeVss_Unblock, after signalling FakeVss_WaitBlocked. Then it goes on
     normally. */
  FAKEVSS_FAULT_BLOCK
} FakeVssFaultKind;

#define FAKEVSS_ONCE   0
#define FAKEVSS_ALWAYS 1

/* Counters since the last reset, across all processes. */
typedef struct FakeVssCounters {
  long ComponentsCreated;   /* requester objects handed out */
  long ComponentsLive;      /* ... not yet released for the last time */
  long AsyncCreated;
  long AsyncLive;
  long SnapshotsMade;       /* shadow copies made (DoSnapshotSet completed) */
  long SnapshotsLive;       /* ... whose requester object is still alive */
  long PropertiesFilled;    /* successful and FAIL_WITH_OUTPUT GetSnapshotProperties */
  long PropertiesFreed;     /* VssFreeSnapshotProperties of properties filled here, first time */
  long BackupCompleteCalls; /* every call, failed ones included */
  long LogLinesDropped;     /* lines lost because the log was full */
} FakeVssCounters;

/* Clears the log, faults, counters, the device-name choice, frozen copies
   (see FakeVss_SetFrozenFolder) and any pending block or unblock. Object
   names start again at C1, A1, P1. */
void __cdecl FakeVss_Reset(void);

/* Arms `kind` for `step`: it fires at the next call of the step, and with
   FAKEVSS_ALWAYS at every call after it too. Replaces the step's earlier
   fault; FAKEVSS_FAULT_NONE disarms it. Returns 0, or -1 when the kind does
   not apply to the step (nothing is armed then). */
int __cdecl FakeVss_SetFault(int step, int kind, long value, int always);
/* The same, firing first at the `nth` call of the step from now (1 = next). */
int __cdecl FakeVss_SetFaultAt(int step, int kind, long value, int nth, int always);

/* The device-object name GetSnapshotProperties hands back from now on: any
   string (up to 4095 characters; -1 when longer, nothing changed), or null to
   go back to the default "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy<N>",
   N counting the copies made since the reset. Returns 0. */
int __cdecl FakeVss_SetDeviceName(const wchar_t *name);
/* The properties carry a null device-object pointer from now on. */
void __cdecl FakeVss_SetDeviceNameNull(void);

/* Frozen copies, so that a test reads the frozen volume under Wine, which
   opens no files through the kernel device the library defines "0:" to but
   resolves "0:" through an entry of that name in the prefix's dosdevices
   folder. Off by default and after every FakeVss_Reset.

   Once turned on, each shadow copy made (when DoSnapshotSet's operation
   completes, inside its Wait) copies the files and folders of `folder`,
   which stands for the volume, into a snapshot folder of the service's own
   (<prefix>/fakevss-frozen/, outside every drive) and makes dosdevices/0:
   a symbolic link to it: "0:\x" then opens `folder`\x as it was at that
   moment, whatever happens to the live folder since. The library's own
   definition of "0:" is untouched (QueryDosDeviceW still reports it). The
   last Release of the requester object, where the copy ends, removes the
   link and then the snapshot folder; nothing is left in dosdevices. Folders
   in `folder` that are links are not copied.

   One link at a time: a copy made while another's link lives gets none.
   null turns the feature off for copies made from now on (a live link stays
   until its copy ends). FakeVss_Reset turns it off and removes any link and
   snapshot folders left behind: by a process killed or ended while it held
   a copy, by a crashed run, or by copies made before the reset.

   Returns 0; -1 (nothing changed) when `folder` is not a folder, its full
   path has 1024 characters or more, or the process does not run under Wine. */
int __cdecl FakeVss_SetFrozenFolder(const wchar_t *folder);
/* A drive letter ('A' to 'Z') each frozen copy is linked under as well, from
   the next copy made on: dosdevices/<letter>: leads to the same snapshot
   folder as dosdevices/0:, made and removed with it (and by a reset). It
   stands for a definition of that letter to the copy's device that a host
   makes itself, through which Wine opens no files either; the host's own
   definition stays what QueryDosDeviceW reports. 0 turns it off; a reset
   does too. Returns 0; -1 (nothing changed) for anything but a letter, a
   letter that names a drive of the prefix (its dosdevices entry exists), or
   when the process does not run under Wine. */
int __cdecl FakeVss_SetFrozenLetter(wchar_t letter);
/* The path through which this process sees the "0:" link in the prefix's
   dosdevices folder (e.g. "Z:\...\dosdevices\0:"), to check whether it
   is there: copied into `buffer` when `size` exceeds its length. Returns its
   length, or -1 when not under Wine. */
int __cdecl FakeVss_GetFrozenLinkPath(wchar_t *buffer, int size);

/* Each shadow copy has a kernel device, "\Device\HarddiskVolumeShadowCopy<N>"
   for the default names, made with the copy and ended with it: with its
   requester object's last Release, or with the process that holds it. It
   opens (as "\\?\GLOBALROOT\Device\...") in every process of the prefix
   while it lives; afterwards the open fails with ERROR_FILE_NOT_FOUND.
   With the deletion lag on, an ended copy's device stays until
   FakeVss_FinishDeletions is called (in any process; a minute at most), as
   a copy the service has not finished deleting does. Off after a reset. */
void __cdecl FakeVss_SetDeletionLag(int on);
void __cdecl FakeVss_FinishDeletions(void);
/* The drive letter of the volume whose copy's device `kernelPath`
   ("\Device\HarddiskVolumeShadowCopy<N>") is, while that device lives; 0
   for any other path. */
wchar_t __cdecl FakeVss_DeviceVolume(const wchar_t *kernelPath);

/* Waits for a BLOCK fault to hold a call (in any process): 1 when one did
   since the last reset or the last successful wait, 0 on timeout. */
int __cdecl FakeVss_WaitBlocked(unsigned long timeoutMs);
/* Lets one blocked call go on (or the next one that blocks). */
void __cdecl FakeVss_Unblock(void);

void __cdecl FakeVss_GetCounters(FakeVssCounters *counters);
/* The current reference count of object "C<n>" or "A<n>"; -1 when unknown. */
long __cdecl FakeVss_GetRefCount(const char *object);

/* Copies the log text (lines with their "[pid] " prefix, each ending in
   '\n') into `buffer`, at most size - 1 characters and a terminator; returns
   the full length. FakeVss_GetLog(NULL, 0) asks for the length. */
int __cdecl FakeVss_GetLog(char *buffer, int size);
void __cdecl FakeVss_ClearLog(void);
/* Writes "NOTE <text>" into the log, to mark phases of a test. */
void __cdecl FakeVss_Note(const char *text);

#ifdef __cplusplus
}

#include <string>
#include <vector>

/* The log as lines, without and with the "[pid] " prefix (fakevss_control). */
std::vector<std::string> FakeVss_LogLines();
std::vector<std::string> FakeVss_LogLinesWithPid();
/* Whether a line of the log (without its "[pid] " prefix) starts with `start`. */
bool FakeVss_LogHasLineStarting(const std::string &start);
/* FakeVss_GetFrozenLinkPath's path as a string; empty when not under Wine. */
std::wstring FakeVss_FrozenLinkPath();
#endif

#endif /* FAKEVSS_CONTROL_H */
