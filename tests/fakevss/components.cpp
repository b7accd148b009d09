// The requester object (IVssBackupComponents) and the factory that hands it out.
#include <stdio.h>
#include <vsserror.h>
#include "fakevss_internal.h"

namespace fakevss {

// Plays the requester side of a backup: a factory hands out objects whose calls must come in
// order, from InitializeForBackup through the snapshot set to BackupComplete. A backup step checks
// that the object is alive, asks Refusal whether its flags allow the step, takes any armed fault,
// and only then changes state. Asynchronous steps return an Async, and its Wait calls
// CompleteOperation to set the flags that later steps need. Counters, running numbers and mirrored
// reference counts live in the shared state under StateLock.
const VSS_ID kFakeProviderId = {0x00000000, 0x9A0F, 0x0000, {0, 0, 0, 0, 0, 0, 0, 1}};

namespace {

const IID kUnknownIid = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const VSS_ID kNullId = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// Set and snapshot ids: a marker in Data2, the running number at the end.
const WORD kSetIdMarker = 0x5E70;
const WORD kSnapshotIdMarker = 0x5A90;

// The number goes into the last four bytes, highest byte first, so it reads normally at the end of
// the printed id: 258 is 0x102, which puts 0x02 in Data4[7] and 0x01 in Data4[6].
VSS_ID MakeId(WORD marker, LONG number) {
  VSS_ID id = kNullId;
  id.Data2 = marker;
  for (int i = 0; i < 4; ++i) id.Data4[7 - i] = static_cast<BYTE>(number >> (8 * i));
  return id;
}

std::string Name(const Components *components) {
  char text[16];
  snprintf(text, sizeof text, "C%d", components->Number);
  return text;
}

// Lets a test read the count by name even after the object's last Release. Numbers start at 1, so
// slot 0 stays unused, and an object of another generation is skipped because its number may now
// belong to a newer one.
void MirrorRefs(SharedState *state, const Components *components) {
  if (state->Generation == components->Generation && components->Number <= kTrackedObjects)
    state->ComponentRefs[components->Number] = components->Refs;
}

// The object behind `self`; a call on an object after its last Release ends
// the process, since a real one would be gone.
Components *Alive(fakevss::Object *self, const char *method) {
  Components *components = reinterpret_cast<Components *>(self);
  StateLock lock;
  if (components->Refs <= 0)
    EndProcessLoudly(FAKEVSS_EXIT_MISUSE, "MISUSE " + Name(components) + "." + method + " after its last Release");
  return components;
}

HRESULT Logged(const std::string &call, HRESULT hr, const std::string &output = std::string()) {
  LogLine("%s %s", call.c_str(), FormatResult(hr, output).c_str());
  return hr;
}

// The fault of one call of a step that is not asynchronous: a BLOCK fault
// holds the call here and then lets it go on.
Fault CallFault(int step, const std::string &call) {
  Fault fault = TakeFault(step);
  if (fault.Kind == FAKEVSS_FAULT_BLOCK) {
    BlockHere(call);
    fault.Kind = FAKEVSS_FAULT_NONE;
  }
  return fault;
}

// Whether the object is in a state to take `step`: S_OK or the refusal.
HRESULT Refusal(const Components *components, int step) {
  StateLock lock;
  // Has to come before the Initialized test, as this is the one step that needs the flag unset.
  if (step == FAKEVSS_STEP_INITIALIZE_FOR_BACKUP) return components->Initialized ? VSS_E_BAD_STATE : S_OK;
  if (!components->Initialized) return VSS_E_BAD_STATE;
  switch (step) {
    case FAKEVSS_STEP_START_SNAPSHOT_SET:
      return components->SetStarted ? VSS_E_SNAPSHOT_SET_IN_PROGRESS : S_OK;
    case FAKEVSS_STEP_ADD_TO_SNAPSHOT_SET:
      // Without a set the step is out of order; with a volume already added it is over the limit,
      // as an object takes a single volume.
      if (!components->SetStarted) return VSS_E_BAD_STATE;
      return components->VolumeAdded ? VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED : S_OK;
    case FAKEVSS_STEP_DO_SNAPSHOT_SET:
      // Prepared is set by CompleteOperation, not by PrepareForBackup itself, so a requester that
      // skips the Wait on that step is refused here.
      return components->VolumeAdded && components->Prepared && !components->SnapshotMade ? S_OK
                                                                                           : VSS_E_BAD_STATE;
    case FAKEVSS_STEP_BACKUP_COMPLETE:
      return components->SnapshotMade ? S_OK : VSS_E_BAD_STATE;
    // SetBackupState, GatherWriterMetadata, PrepareForBackup and GetSnapshotProperties need only
    // an initialized object here; the last also checks the snapshot itself.
    default:
      return S_OK;
  }
}

HRESULT __stdcall QueryInterface(fakevss::Object *self, REFIID iid, void **out) {
  Components *components = Alive(self, "QueryInterface");
  std::string call = Name(components) + ".QueryInterface(" + FormatGuid(iid) + ")";
  if (out == NULL) return Logged(call, E_POINTER);
  *out = NULL;
  if (!IsEqualGUID(iid, kUnknownIid)) return Logged(call, E_NOINTERFACE);
  StateLock lock;
  components->Refs++;
  MirrorRefs(lock.Get(), components);
  *out = self;
  return Logged(call, S_OK, Name(components));
}

ULONG __stdcall AddRef(fakevss::Object *self) {
  Components *components = Alive(self, "AddRef");
  StateLock lock;
  ULONG refs = ++components->Refs;
  MirrorRefs(lock.Get(), components);
  LogLine("%s.AddRef -> %lu", Name(components).c_str(), refs);
  return refs;
}

// The last Release ends the object and with it its shadow copy.
ULONG __stdcall Release(fakevss::Object *self) {
  Components *components = Alive(self, "Release");
  ULONG refs;
  {
    StateLock lock;
    refs = --components->Refs;
    MirrorRefs(lock.Get(), components);
    if (refs == 0 && lock->Generation == components->Generation) {
      lock->Counters.ComponentsLive--;
      if (components->SnapshotLive) lock->Counters.SnapshotsLive--;
    }
    if (refs == 0) components->SnapshotLive = false;
  }
  // Done after the lock is given up, since EndCopyDevice takes it for short spells of its own, and
  // before the log line, so a logged final Release means both calls have returned.
  if (refs == 0) {
    EndCopyDevice(components);
    EndFrozenCopy(components);
  }
  LogLine("%s.Release -> %lu", Name(components).c_str(), refs);
  return refs;
}

HRESULT __stdcall InitializeForBackup(fakevss::Object *self, BSTR xml) {
  Components *components = Alive(self, "InitializeForBackup");
  std::string call = Name(components) + ".InitializeForBackup(" + FormatWide(xml) + ")";
  // Refusal comes before CallFault so that a call out of order does not use up an armed fault.
  HRESULT refused = Refusal(components, FAKEVSS_STEP_INITIALIZE_FOR_BACKUP);
  if (FAILED(refused)) return Logged(call, refused);
  Fault fault = CallFault(FAKEVSS_STEP_INITIALIZE_FOR_BACKUP, call);
  if (fault.Kind == FAKEVSS_FAULT_FAIL) return Logged(call, fault.Value);
  StateLock lock;
  components->Initialized = true;
  return Logged(call, S_OK);
}

// A C++ bool argument is its slot's low byte; the rest may be anything.
unsigned LowByte(DWORD slot) { return slot & 0xFF; }

// The arguments are only logged, and none is stored. A slot holding 0xCCCCCC01 is printed as 1,
// because LowByte drops the undefined upper bytes.
HRESULT __stdcall SetBackupState(fakevss::Object *self, DWORD selectComponents, DWORD bootableSystemState,
                                 LONG backupType, DWORD partialFileSupport) {
  Components *components = Alive(self, "SetBackupState");
  char arguments[64];
  snprintf(arguments, sizeof arguments, "(%u,%u,%ld,%u)", LowByte(selectComponents), LowByte(bootableSystemState),
           backupType, LowByte(partialFileSupport));
  std::string call = Name(components) + ".SetBackupState" + arguments;
  HRESULT refused = Refusal(components, FAKEVSS_STEP_SET_BACKUP_STATE);
  if (FAILED(refused)) return Logged(call, refused);
  Fault fault = CallFault(FAKEVSS_STEP_SET_BACKUP_STATE, call);
  if (fault.Kind == FAKEVSS_FAULT_FAIL) return Logged(call, fault.Value);
  return Logged(call, S_OK);
}

// GatherWriterMetadata, PrepareForBackup, DoSnapshotSet and BackupComplete:
// each hands back an async object whose Wait completes the operation.
HRESULT AsyncStep(fakevss::Object *self, fakevss::Object **out, int step) {
  Components *components = Alive(self, StepName(step));
  std::string call = Name(components) + "." + StepName(step);
  // Counted before the checks below, so the counter holds the calls made, including refused ones
  // and those with a null out pointer.
  if (step == FAKEVSS_STEP_BACKUP_COMPLETE) {
    StateLock lock;
    lock->Counters.BackupCompleteCalls++;
  }
  if (out == NULL) return Logged(call, E_POINTER);
  *out = NULL;
  HRESULT refused = Refusal(components, step);
  if (FAILED(refused)) return Logged(call, refused);
  // TakeFault, not CallFault: a block fault travels on in the Async and holds the requester in
  // Wait instead of here.
  Fault fault = TakeFault(step);
  if (fault.Kind == FAKEVSS_FAULT_FAIL) return Logged(call, fault.Value);
  if (fault.Kind == FAKEVSS_FAULT_NULL_OBJECT) return Logged(call, S_OK, "null");
  // The requester gets a failing code together with an object; NewAsync then marks that object as
  // completed with this code, so Wait on it changes nothing.
  HRESULT hr = fault.Kind == FAKEVSS_FAULT_FAIL_WITH_OUTPUT ? fault.Value : S_OK;
  Async *async = NewAsync(components, step, fault, hr);
  *out = reinterpret_cast<fakevss::Object *>(async);
  return Logged(call, hr, ObjectName(async));
}

HRESULT __stdcall GatherWriterMetadata(fakevss::Object *self, fakevss::Object **out) {
  return AsyncStep(self, out, FAKEVSS_STEP_GATHER_WRITER_METADATA);
}

HRESULT __stdcall PrepareForBackup(fakevss::Object *self, fakevss::Object **out) {
  return AsyncStep(self, out, FAKEVSS_STEP_PREPARE_FOR_BACKUP);
}

HRESULT __stdcall DoSnapshotSet(fakevss::Object *self, fakevss::Object **out) {
  return AsyncStep(self, out, FAKEVSS_STEP_DO_SNAPSHOT_SET);
}

HRESULT __stdcall BackupComplete(fakevss::Object *self, fakevss::Object **out) {
  return AsyncStep(self, out, FAKEVSS_STEP_BACKUP_COMPLETE);
}

HRESULT __stdcall StartSnapshotSet(fakevss::Object *self, VSS_ID *setId) {
  Components *components = Alive(self, "StartSnapshotSet");
  std::string call = Name(components) + ".StartSnapshotSet";
  HRESULT refused = setId == NULL ? E_POINTER : Refusal(components, FAKEVSS_STEP_START_SNAPSHOT_SET);
  if (FAILED(refused)) return Logged(call, refused);
  Fault fault = CallFault(FAKEVSS_STEP_START_SNAPSHOT_SET, call);
  if (fault.Kind == FAKEVSS_FAULT_FAIL) return Logged(call, fault.Value);
  StateLock lock;
  *setId = MakeId(kSetIdMarker, ++lock->SetsStarted);
  // Uses up a number and fills setId, but SetStarted stays false, so a later StartSnapshotSet is
  // still accepted.
  if (fault.Kind == FAKEVSS_FAULT_FAIL_WITH_OUTPUT) return Logged(call, fault.Value, FormatGuid(*setId));
  components->SetStarted = true;
  components->SetId = *setId;
  return Logged(call, S_OK, FormatGuid(*setId));
}

// Takes "X:\" only, the form the requester names a volume by.
bool IsVolumeRoot(const WCHAR *volume) {
  // Clearing bit 0x20 turns a lower-case ASCII letter into upper case: 'c' (0x63) becomes 'C'
  // (0x43). The tests run left to right and stop at the first mismatch, so a short name is not
  // read past its end. The pointer must not be null.
  WCHAR letter = volume[0] & ~0x20;
  return letter >= L'A' && letter <= L'Z' && volume[1] == L':' && volume[2] == L'\\' && volume[3] == 0;
}

HRESULT __stdcall AddToSnapshotSet(fakevss::Object *self, WCHAR *volumeName, VSS_ID providerId,
                                   VSS_ID *snapshotId) {
  Components *components = Alive(self, "AddToSnapshotSet");
  std::string call = Name(components) + ".AddToSnapshotSet(" + FormatWide(volumeName) + ", " +
                     FormatGuid(providerId) + ")";
  HRESULT refused = snapshotId == NULL ? E_POINTER : Refusal(components, FAKEVSS_STEP_ADD_TO_SNAPSHOT_SET);
  // Each check runs only if the earlier ones passed, so the first reason wins, and IsVolumeRoot is
  // not called with a null name.
  if (SUCCEEDED(refused) && volumeName == NULL) refused = E_INVALIDARG;
  if (SUCCEEDED(refused) && !IsVolumeRoot(volumeName)) refused = VSS_E_OBJECT_NOT_FOUND;
  if (SUCCEEDED(refused) && !IsEqualGUID(providerId, kNullId) && !IsEqualGUID(providerId, kFakeProviderId))
    refused = VSS_E_PROVIDER_NOT_REGISTERED;
  if (FAILED(refused)) return Logged(call, refused);
  Fault fault = CallFault(FAKEVSS_STEP_ADD_TO_SNAPSHOT_SET, call);
  if (fault.Kind == FAKEVSS_FAULT_FAIL) return Logged(call, fault.Value);
  StateLock lock;
  *snapshotId = MakeId(kSnapshotIdMarker, ++lock->SnapshotsAdded);
  // As in StartSnapshotSet, the id is handed out with a failing code while VolumeAdded stays
  // false.
  if (fault.Kind == FAKEVSS_FAULT_FAIL_WITH_OUTPUT) return Logged(call, fault.Value, FormatGuid(*snapshotId));
  components->VolumeAdded = true;
  components->Letter = volumeName[0] & ~0x20;
  components->SnapshotId = *snapshotId;
  return Logged(call, S_OK, FormatGuid(*snapshotId));
}

HRESULT __stdcall GetSnapshotProperties(fakevss::Object *self, VSS_ID snapshotId, VSS_SNAPSHOT_PROP *properties) {
  Components *components = Alive(self, "GetSnapshotProperties");
  std::string call = Name(components) + ".GetSnapshotProperties(" + FormatGuid(snapshotId) + ")";
  HRESULT refused = properties == NULL ? E_INVALIDARG : Refusal(components, FAKEVSS_STEP_GET_SNAPSHOT_PROPERTIES);
  // SnapshotId is known since AddToSnapshotSet, so SnapshotMade is needed to keep the properties
  // back until the copy exists.
  if (SUCCEEDED(refused) && (!components->SnapshotMade || !IsEqualGUID(snapshotId, components->SnapshotId)))
    refused = VSS_E_OBJECT_NOT_FOUND;
  if (FAILED(refused)) return Logged(call, refused);
  Fault fault = CallFault(FAKEVSS_STEP_GET_SNAPSHOT_PROPERTIES, call);
  if (fault.Kind == FAKEVSS_FAULT_FAIL) return Logged(call, fault.Value);
  std::string filled;
  // Also runs for a fault that fails with output, so the caller then gets filled properties and a
  // failing code.
  FillProperties(components, properties, &filled);
  return Logged(call, fault.Kind == FAKEVSS_FAULT_FAIL_WITH_OUTPUT ? fault.Value : S_OK, filled);
}

void *const *ComponentsSlots() {
  static void *slots[kComponentsSlotCount];
  static bool filled = [] {
    // Traps go in first, so a slot that gets no method below keeps its trap. The static
    // initializer runs this once, on the first call.
    FillComponentsTraps(slots);
    slots[kComponentsQueryInterface] = reinterpret_cast<void *>(&QueryInterface);
    slots[kComponentsAddRef] = reinterpret_cast<void *>(&AddRef);
    slots[kComponentsRelease] = reinterpret_cast<void *>(&Release);
    slots[kInitializeForBackup] = reinterpret_cast<void *>(&InitializeForBackup);
    slots[kSetBackupState] = reinterpret_cast<void *>(&SetBackupState);
    slots[kGatherWriterMetadata] = reinterpret_cast<void *>(&GatherWriterMetadata);
    slots[kPrepareForBackup] = reinterpret_cast<void *>(&PrepareForBackup);
    slots[kBackupComplete] = reinterpret_cast<void *>(&BackupComplete);
    slots[kStartSnapshotSet] = reinterpret_cast<void *>(&StartSnapshotSet);
    slots[kAddToSnapshotSet] = reinterpret_cast<void *>(&AddToSnapshotSet);
    slots[kDoSnapshotSet] = reinterpret_cast<void *>(&DoSnapshotSet);
    slots[kGetSnapshotProperties] = reinterpret_cast<void *>(&GetSnapshotProperties);
    return true;
  }();
  (void)filled;
  return slots;
}

Components *NewComponents() {
  // Zeroing stands in for a constructor: it makes flags such as Initialized and SnapshotMade start
  // as false.
  void *memory = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(Components));
  if (memory == NULL) return NULL;
  Components *components = static_cast<Components *>(memory);
  components->Slots = ComponentsSlots();
  components->Refs = 1;
  StateLock lock;
  components->Number = ++lock->Counters.ComponentsCreated;
  components->Generation = lock->Generation;
  lock->Counters.ComponentsLive++;
  MirrorRefs(lock.Get(), components);
  return components;
}

}  // namespace

const char *StepName(int step) {
  // Indexed by the FAKEVSS_STEP_ values, so the names must be in the same order. A step added
  // without a name here would leave a null entry at the end.
  static const char *const names[FAKEVSS_STEP_COUNT] = {
      "CreateVssBackupComponents", "InitializeForBackup", "SetBackupState",  "GatherWriterMetadata",
      "StartSnapshotSet",          "AddToSnapshotSet",    "PrepareForBackup", "DoSnapshotSet",
      "GetSnapshotProperties",     "BackupComplete"};
  return step >= 0 && step < FAKEVSS_STEP_COUNT ? names[step] : "?";
}

std::string ObjectName(const void *object) {
  if (object == NULL) return "null";
  const fakevss::Object *header = static_cast<const fakevss::Object *>(object);
  char text[16];
  // Objects of one type share one slot table, so its address tells the type. Anything with another
  // table is read as an Async, so the argument must be null, a Components or an Async.
  if (header->Slots == ComponentsSlots())
    snprintf(text, sizeof text, "C%d", static_cast<const Components *>(object)->Number);
  else
    snprintf(text, sizeof text, "A%d", static_cast<const Async *>(object)->Number);
  return text;
}

bool CompleteOperation(Components *owner, int step) {
  StateLock lock;
  if (owner->Refs <= 0) return false;  // released before its operation ended: nothing left to change
  if (step == FAKEVSS_STEP_PREPARE_FOR_BACKUP) owner->Prepared = true;
  // Two DoSnapshotSet calls can both be accepted before either Wait; the second one to complete
  // finds SnapshotMade set and makes no second copy.
  if (step == FAKEVSS_STEP_DO_SNAPSHOT_SET && !owner->SnapshotMade) {
    owner->SnapshotMade = true;
    owner->CopyNumber = ++lock->Counters.SnapshotsMade;
    // SnapshotLive is set only where the counter is raised, so Release lowers it only for a copy
    // that was counted.
    if (lock->Generation == owner->Generation) {
      owner->SnapshotLive = true;
      lock->Counters.SnapshotsLive++;
    }
    return true;
  }
  return false;
}

}  // namespace fakevss

extern "C" HRESULT __stdcall FakeCreateVssBackupComponents(fakevss::Object **out) {
  using namespace fakevss;
  std::string call = "CreateVssBackupComponents";
  if (out == NULL) return Logged(call, E_POINTER);
  *out = NULL;
  Fault fault = CallFault(FAKEVSS_STEP_CREATE, call);
  if (fault.Kind == FAKEVSS_FAULT_FAIL) return Logged(call, fault.Value);
  if (fault.Kind == FAKEVSS_FAULT_NULL_OBJECT) return Logged(call, S_OK, "null");
  Components *components = NewComponents();
  if (components == NULL) return Logged(call, E_OUTOFMEMORY);
  *out = reinterpret_cast<fakevss::Object *>(components);
  // With FAKEVSS_FAULT_FAIL_WITH_OUTPUT the failing code comes with a live object whose one
  // reference the caller holds.
  return Logged(call, fault.Kind == FAKEVSS_FAULT_FAIL_WITH_OUTPUT ? fault.Value : S_OK, Name(components));
}
