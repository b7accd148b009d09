// What the parts of the stand-in service share: the state all processes see,
// the call log, faults, and the objects' slot tables.
#ifndef FAKEVSS_INTERNAL_H
#define FAKEVSS_INTERNAL_H

#include <windows.h>
#include <string>
#include "fakevss_control.h"
#include "fakevss_slots.h"

namespace fakevss {

// Reference counts are kept in the shared state for this many objects of
// each kind; later ones still work, their counts just cannot be read.
const int kTrackedObjects = 4096;
const int kDeviceNameChars = 4096;  // terminator included
const int kFrozenSourceChars = 1024;  // terminator included

enum DeviceNameMode { kNumberedName = 0, kChosenName = 1, kNullName = 2 };

struct FaultSlot {
  LONG Kind;
  LONG Value;
  LONG Countdown;  // calls until it fires, 1 = the next; 0 = disarmed or spent
  LONG Always;     // keeps firing after the first time
};

// Lives in the named section "FakeVssState"; the log takes the rest of it.
struct SharedState {
  DWORD Magic;
  LONG Generation;  // bumped by every reset
  FaultSlot Faults[FAKEVSS_STEP_COUNT];
  LONG NameMode;
  WCHAR DeviceName[kDeviceNameChars];
  FakeVssCounters Counters;
  LONG SetsStarted;
  LONG SnapshotsAdded;
  LONG FrozenOn;         // copies made from now on are frozen copies of FrozenSource
  WCHAR FrozenSource[kFrozenSourceChars];
  LONG FrozenLinkOwner;  // number of the requester object whose copy "0:" links to; 0: none
  WCHAR FrozenLetter;        // a drive letter each frozen copy is linked under too ('a'..'z'); 0: none
  WCHAR FrozenLetterLinked;  // the letter whose link lives, so that a reset can remove it; 0: none
  LONG DeletionLag;      // an ended copy's device stays until FakeVss_FinishDeletions
  WCHAR DeviceLetters[kTrackedObjects + 1];  // by copy number: the volume of a copy whose device lives
  LONG ComponentRefs[kTrackedObjects + 1];  // by object number
  LONG AsyncRefs[kTrackedObjects + 1];
  LONG LogFull;
  LONG LogLength;
  char Log[1];
};

// The state, locked by a named mutex for as long as the object lives. The
// mutex is recursive, so code holding a lock may log.
class StateLock {
 public:
  StateLock();
  ~StateLock();
  SharedState *operator->() const { return State; }
  SharedState *Get() const { return State; }

 private:
  SharedState *State;
  StateLock(const StateLock &);
  StateLock &operator=(const StateLock &);
};

bool OpenSharedState();
void CloseSharedState();
void ResetSharedState();
int CopyLog(char *buffer, int size);

// Appends one line, "[pid] " first.
void LogLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Writes `text` to stderr and the log and ends the process with `exitCode`.
[[noreturn]] void EndProcessLoudly(UINT exitCode, const std::string &text);

// A fault taken for one call of a step.
struct Fault {
  int Kind;
  HRESULT Value;
};
Fault TakeFault(int step);
bool FaultApplies(int step, int kind);

// Signals "blocked" and holds the caller until FakeVss_Unblock.
void BlockHere(const std::string &call);
void SignalUnblock();
bool WaitForBlocked(DWORD timeoutMs);
void ClearBlockEvents();

// Log formatting.
std::string FormatHr(HRESULT hr);                   // 0x%08lX
std::string FormatGuid(const GUID &id);             // {XXXXXXXX-...}
std::string FormatWide(const WCHAR *text);          // "text" or null
// "-> output" for success, "-> failed 0x.. [, output]" for failure.
std::string FormatResult(HRESULT hr, const std::string &output);

// Slot tables of the two interfaces, every position a trap until the
// objects' code puts its methods in.
void FillComponentsTraps(void **slots);
void FillAsyncTraps(void **slots);

// A requester object. Never freed, so that a call after the last Release
// is caught instead of reading freed memory. Changed under the state lock.
struct Components {
  void *const *Slots;
  LONG Refs;
  int Number;        // log name C<Number>
  LONG Generation;   // of the reset it was made after
  bool Initialized;
  bool SetStarted;
  bool VolumeAdded;
  bool Prepared;     // PrepareForBackup's operation completed
  bool SnapshotMade; // DoSnapshotSet's operation completed
  bool SnapshotLive; // made and counted in SnapshotsLive
  WCHAR Letter;
  VSS_ID SetId;
  VSS_ID SnapshotId;
  int CopyNumber;    // N of its default device-object name
  WCHAR *FrozenFolder; // its snapshot folder while "0:" links to it, else null
  WCHAR FrozenLetter;  // the drive letter linked to it too ('a'..'z'), else 0
  HANDLE Device;       // keeps its kernel device alive (devices.cpp), else null
};

// An async object of one step of one requester object.
struct Async {
  void *const *Slots;
  LONG Refs;
  int Number;  // log name A<Number>
  LONG Generation;
  Components *Owner;
  int Step;
  Fault Armed;     // the fault its step was called with
  bool Completed;  // the operation has ended, with Status
  HRESULT Status;
};

// Makes an async object for `step`. `failedWith` is the HRESULT of a call
// that failed yet hands it back (its status then), S_OK otherwise.
Async *NewAsync(Components *owner, int step, const Fault &fault, HRESULT failedWith);
std::string ObjectName(const void *object);  // "C1", "A2", or null
// The effect of an operation that completed with VSS_S_ASYNC_FINISHED; true
// when it made a shadow copy.
bool CompleteOperation(Components *owner, int step);
const char *StepName(int step);

// Fills the properties of the copy `owner` made and names them P<n>; the
// log text for them ("P1 \"...\"") goes to `logged`.
void FillProperties(const Components *owner, VSS_SNAPSHOT_PROP *properties, std::string *logged);

// Frozen copies (frozen.cpp). Both wait for a helper program, so they are
// called without the state lock.
bool FrozenCopiesAvailable();  // only under Wine
// When turned on: copies the frozen folder and links "0:" to the copy.
void MakeFrozenCopy(Components *owner);
// At the last Release: removes the link and the copy.
void EndFrozenCopy(Components *owner);
// Removes a link and snapshot folders left by anything (a crashed run, a
// process that ended holding a copy, copies made before a reset).
void RemoveFrozenLeftovers();
// FakeVss_GetFrozenLinkPath.
int FrozenLinkPath(wchar_t *buffer, int size);
// Whether dosdevices has an entry for drive `letter` ('a'..'z') that can be
// seen (a drive of the prefix, or a link left behind).
bool DosDevicesHasLetter(wchar_t letter);

// The kernel device of a copy (devices.cpp): made with the copy, and ended
// with it (or, with the deletion lag on, a while later).
void MakeCopyDevice(Components *owner);
void EndCopyDevice(Components *owner);

// The service's own provider, which AddToSnapshotSet accepts besides null.
extern const VSS_ID kFakeProviderId;

}  // namespace fakevss

#endif
