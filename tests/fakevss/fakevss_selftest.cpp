// Proves the stand-in service itself, driven straight through its slot
// tables the way a requester would: the conversation and its log, reference
// counting, faults, device names, blocking, traps, and state seen across
// processes. The library is not involved here.
#include <windows.h>
#include <objbase.h>
#include <process.h>
#include <stdio.h>
#include <string.h>
#include <vsserror.h>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "fakevss_control.h"
#include "fakevss_slots.h"
#include "test_files.h"

using namespace fakevss;

namespace {

// Half of FAKEVSS_BLOCK_LIMIT_MS (60000 against 120000), so a wait in a test gives up and reports
// before a blocked step ends the process with FAKEVSS_EXIT_BLOCKED.
const DWORD kChildTimeoutMs = 60000;
const VSS_ID kNullId = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
// The ids and the device name below hold for the first set and copy after a reset. The last digits
// count on, so a second copy without a reset gets ...0002 and HarddiskVolumeShadowCopy2.
const char kSetId1[] = "{00000000-5E70-0000-0000-000000000001}";
const char kSnapshotId1[] = "{00000000-5A90-0000-0000-000000000001}";
const wchar_t kDevice1[] = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1";

// The stand-in's two service exports, found the way the requester finds them.
struct Service {
  // Both pointers stay null when the DLL or the export is not found. FakeVssTest::SetUp checks
  // both and ChildMain checks Create before anything is called through them.
  CreateComponentsFunction Create;
  FreeSnapshotPropertiesFunction FreeProperties;
};

// The lookup runs once, at the first call. Initialising a local static is thread safe in C++11,
// which matters because BlockedStepsWaitForUnblock runs the conversation on a second thread. The
// module is not freed here, so the pointers stay valid.
const Service &TheService() {
  static Service service = [] {
    Service found = {NULL, NULL};
    HMODULE module = LoadLibraryA("vssapi.dll");
    if (module != NULL) {
      // Going through void * turns the FARPROC into an unrelated function type without the
      // compiler's warning about such casts.
      found.Create = reinterpret_cast<CreateComponentsFunction>(
          reinterpret_cast<void *>(GetProcAddress(module, kCreateComponentsExport)));
      // This export is found by number: MAKEINTRESOURCEA puts the ordinal where the name pointer
      // would be, and GetProcAddress then looks it up as an ordinal.
      found.FreeProperties = reinterpret_cast<FreeSnapshotPropertiesFunction>(reinterpret_cast<void *>(
          GetProcAddress(module, MAKEINTRESOURCEA(kFreeSnapshotPropertiesOrdinal))));
    }
    return found;
  }();
  return service;
}

// Fetches the function at `position` of the object's slot table. The cast checks nothing, so
// Method must match the position in arguments and calling convention. Each method takes the object
// as its explicit first argument, which is why calls name the object twice.
template <typename Method>
Method Slot(Object *object, int position) {
  return reinterpret_cast<Method>(object->Slots[position]);
}

// Used for async objects too. That works because COM interfaces begin with the three IUnknown
// methods, so Release sits at the same position in both tables.
ULONG Release(Object *object) { return Slot<ReleaseMethod>(object, kComponentsRelease)(object); }
ULONG AddRef(Object *object) { return Slot<AddRefMethod>(object, kComponentsAddRef)(object); }

// One asynchronous step run to its end: what each call returned.
struct AsyncRun {
  HRESULT Call;
  bool GotObject;
  HRESULT Wait;
  HRESULT Query;
  // What QueryStatus wrote, as opposed to Query, which is what QueryStatus itself returned. A
  // pending operation gives Query S_OK and Status VSS_S_ASYNC_PENDING.
  HRESULT Status;
};

AsyncRun RunAsync(Object *components, int position) {
  // E_UNEXPECTED marks calls that were not reached and a status that was not written. The fault
  // table relies on it: for "call fails" Wait, Query and Status all keep it, for "query fails"
  // only Status does.
  AsyncRun run = {E_UNEXPECTED, false, E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED};
  Object *async = NULL;
  run.Call = Slot<AsyncStepMethod>(components, position)(components, &async);
  run.GotObject = async != NULL;
  // The pointer decides here, not the HRESULT: a call that fails but still hands back an object
  // goes through Wait, QueryStatus and Release like any other, so AsyncLive returns to 0.
  if (async == NULL) return run;
  // Wait has to come before QueryStatus, because the operation completes inside it. Without it the
  // status would be pending and the step would have no effect.
  run.Wait = Slot<WaitMethod>(async, kAsyncWait)(async);
  run.Query = Slot<QueryStatusMethod>(async, kAsyncQueryStatus)(async, &run.Status, NULL);
  Release(async);
  return run;
}

// The conversation of a start, up to a made copy; the snapshot id comes back.
Object *StartUpToSnapshot(VSS_ID *snapshotId, AsyncRun *doSnapshot) {
  Object *components = NULL;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions that
  // return void. The null check below does the stopping instead.
  EXPECT_EQ(S_OK, TheService().Create(&components));
  // Neither output has been written at this point, so callers must check the returned object
  // before they use the id or the run.
  if (components == NULL) return NULL;
  EXPECT_EQ(S_OK, Slot<InitializeForBackupMethod>(components, kInitializeForBackup)(components, NULL));
  EXPECT_EQ(S_OK, Slot<SetBackupStateMethod>(components, kSetBackupState)(components, false, true, 1, false));
  EXPECT_EQ(S_OK, RunAsync(components, kGatherWriterMetadata).Call);
  VSS_ID setId;
  EXPECT_EQ(S_OK, Slot<StartSnapshotSetMethod>(components, kStartSnapshotSet)(components, &setId));
  // An array, because the method takes a writable string. The trailing backslash is required: "C:"
  // alone is refused, as CallsOutOfOrderAreRefused shows.
  WCHAR volume[] = L"C:\\";
  EXPECT_EQ(S_OK, Slot<AddToSnapshotSetMethod>(components, kAddToSnapshotSet)(components, volume, kNullId,
                                                                               snapshotId));
  // Checks the status, not just the call: DoSnapshotSet is refused with VSS_E_BAD_STATE until this
  // operation has completed in its Wait.
  EXPECT_EQ(VSS_S_ASYNC_FINISHED, RunAsync(components, kPrepareForBackup).Status);
  *doSnapshot = RunAsync(components, kDoSnapshotSet);
  // The outcome of DoSnapshotSet goes back without being judged, because the fault test expects
  // failures there. The caller owns the single reference, and releasing it ends the copy.
  return components;
}

// A whole start: the device-object name, or "<none>" when there is none.
std::wstring StartCopy(Object **components) {
  VSS_ID snapshotId;
  AsyncRun run;
  *components = StartUpToSnapshot(&snapshotId, &run);
  if (*components == NULL) return L"<none>";
  VSS_SNAPSHOT_PROP properties;
  // Zeroed so that after a failed call that writes nothing the name is a null pointer and the
  // result "<null>", instead of a read through garbage.
  memset(&properties, 0, sizeof properties);
  HRESULT hr = Slot<GetSnapshotPropertiesMethod>(*components, kGetSnapshotProperties)(*components, snapshotId,
                                                                                       &properties);
  EXPECT_EQ(S_OK, hr);
  // The text is copied before FreeProperties releases it. "<null>" keeps a null pointer apart from
  // an empty name, which is a valid choice in ChosenDeviceNamesAreHandedBackAsTheyAre.
  std::wstring device = properties.m_pwszSnapshotDeviceObject != NULL ? properties.m_pwszSnapshotDeviceObject
                                                                      : L"<null>";
  TheService().FreeProperties(&properties);
  return device;
}

// Needs an object whose DoSnapshotSet finished, since BackupComplete is refused without a made
// copy, and whose extra references are already gone, since the Release must return 0.
void EndCopy(Object *components) {
  EXPECT_EQ(VSS_S_ASYNC_FINISHED, RunAsync(components, kBackupComplete).Status);
  EXPECT_EQ(0u, Release(components));
}

FakeVssCounters Counters() {
  FakeVssCounters counters;
  FakeVss_GetCounters(&counters);
  return counters;
}

// Compares whole lines without their "[pid] " prefix. For a line whose end varies use
// LineStarting.
bool LogHas(const std::string &line) {
  std::vector<std::string> lines = FakeVss_LogLines();
  for (const std::string &each : lines)
    if (each == line) return true;
  return false;
}

// Runs this program again with `arguments`; its exit code, or STILL_ACTIVE
// (after a kill) when it did not end in time.
DWORD RunChild(const std::wstring &arguments, DWORD *pid = NULL) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(NULL, self, MAX_PATH);
  // The path is quoted because it may contain spaces. The arguments begin with a "--child" mode,
  // which main passes to ChildMain instead of running the tests.
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + arguments;
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process;
  // CreateProcessW may write into the command line, so it gets the string's own buffer and not
  // c_str(). No handles are inherited: the child reaches the shared state through its named
  // section.
  if (!CreateProcessW(NULL, &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process)) {
    ADD_FAILURE() << "CreateProcess failed: " << GetLastError();
    return STILL_ACTIVE;
  }
  // Stored before the wait, so the caller has the pid even when the child does not end in time.
  if (pid != NULL) *pid = process.dwProcessId;
  DWORD exitCode = STILL_ACTIVE;
  if (WaitForSingleObject(process.hProcess, kChildTimeoutMs) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &exitCode);
  } else {
    ADD_FAILURE() << "the child did not end in time";
    // TerminateProcess returns before the process is gone, so a short wait follows. Otherwise the
    // child could still touch the shared state while the next test uses it. exitCode is left at
    // STILL_ACTIVE.
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, 5000);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return exitCode;
}

// Resets before and after each test, so names start at C1, A1 and P1 and no fault or block is
// carried over. The state belongs to the whole Wine prefix, so two runs of this program at once in
// one prefix would disturb each other.
class FakeVssTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeVss_Reset();
    // A fatal failure in SetUp makes gtest leave out the test body, so no test calls through a
    // null export.
    ASSERT_NE(nullptr, TheService().Create) << "the requester factory is not exported under its name";
    ASSERT_NE(nullptr, TheService().FreeProperties) << "VssFreeSnapshotProperties is not at ordinal 6";
  }
  void TearDown() override { FakeVss_Reset(); }
};

TEST_F(FakeVssTest, StartAndEndAreLoggedCallByCall) {
  Object *components = NULL;
  EXPECT_EQ(kDevice1, StartCopy(&components));
  ASSERT_NE(nullptr, components);
  EndCopy(components);

  // In the raw strings backslashes and quotes stand for themselves. The one after
  // GetSnapshotProperties begins with the parenthesis that closes the logged call: its text is )
  // -> P1 "\\?\GLOBALROOT...".
  std::vector<std::string> expected = {
      "CreateVssBackupComponents -> C1",
      "C1.InitializeForBackup(null) -> 0x00000000",
      "C1.SetBackupState(0,1,1,0) -> 0x00000000",
      "C1.GatherWriterMetadata -> A1",
      "A1.Wait -> 0x00000000",
      "A1.QueryStatus -> 0x0004230A",
      "A1.Release -> 0",
      std::string("C1.StartSnapshotSet -> ") + kSetId1,
      std::string(R"(C1.AddToSnapshotSet("C:\", {00000000-0000-0000-0000-000000000000}) -> )") + kSnapshotId1,
      "C1.PrepareForBackup -> A2",
      "A2.Wait -> 0x00000000",
      "A2.QueryStatus -> 0x0004230A",
      "A2.Release -> 0",
      "C1.DoSnapshotSet -> A3",
      "A3.Wait -> 0x00000000",
      "A3.QueryStatus -> 0x0004230A",
      "A3.Release -> 0",
      std::string("C1.GetSnapshotProperties(") + kSnapshotId1 +
          R"() -> P1 "\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy1")",
      "VssFreeSnapshotProperties(P1)",
      "C1.BackupComplete -> A4",
      "A4.Wait -> 0x00000000",
      "A4.QueryStatus -> 0x0004230A",
      "A4.Release -> 0",
      "C1.Release -> 0",
  };
  // Compares the whole log, so an extra, missing or reordered call fails the test too.
  EXPECT_EQ(expected, FakeVss_LogLines());

  FakeVssCounters counters = Counters();
  EXPECT_EQ(1, counters.ComponentsCreated);
  EXPECT_EQ(0, counters.ComponentsLive);
  // Four async objects: GatherWriterMetadata, PrepareForBackup, DoSnapshotSet and BackupComplete,
  // named A1 to A4 in the log above.
  EXPECT_EQ(4, counters.AsyncCreated);
  EXPECT_EQ(0, counters.AsyncLive);
  EXPECT_EQ(1, counters.SnapshotsMade);
  EXPECT_EQ(0, counters.SnapshotsLive);
  EXPECT_EQ(1, counters.PropertiesFilled);
  EXPECT_EQ(1, counters.PropertiesFreed);
  EXPECT_EQ(1, counters.BackupCompleteCalls);

  // Every line carries the pid of the process that called.
  char prefix[32];
  snprintf(prefix, sizeof prefix, "[%lu] ", GetCurrentProcessId());
  // A position of 0 means the line starts with the prefix. Finding it further in, or not at all
  // (npos), fails.
  for (const std::string &line : FakeVss_LogLinesWithPid()) EXPECT_EQ(0u, line.find(prefix)) << line;

  // The next copy gets the next number, ids go on counting.
  EXPECT_EQ(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2", StartCopy(&components));
  EXPECT_TRUE(LogHas("C2.StartSnapshotSet -> {00000000-5E70-0000-0000-000000000002}"));
  EndCopy(components);

  // A reset starts names and numbers again.
  FakeVss_Reset();
  EXPECT_EQ(kDevice1, StartCopy(&components));
  EXPECT_EQ("CreateVssBackupComponents -> C1", FakeVss_LogLines().at(0));
  EndCopy(components);
}

TEST_F(FakeVssTest, PropertiesAreFilledFromTheTaskAllocatorAndFreedOnce) {
  // SUCCEEDED also accepts S_FALSE, returned when COM is already initialised on this thread. That
  // case needs the matching CoUninitialize as well.
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(NULL, COINIT_MULTITHREADED)));
  VSS_ID snapshotId;
  AsyncRun run;
  Object *components = StartUpToSnapshot(&snapshotId, &run);
  ASSERT_NE(nullptr, components);
  VSS_SNAPSHOT_PROP properties;
  // Filled with 0xCC instead of zeros, so that a checked field the service leaves unwritten shows
  // up as garbage and cannot pass for a proper value.
  memset(&properties, 0xCC, sizeof properties);
  ASSERT_EQ(S_OK, Slot<GetSnapshotPropertiesMethod>(components, kGetSnapshotProperties)(components, snapshotId,
                                                                                          &properties));
  EXPECT_TRUE(IsEqualGUID(snapshotId, properties.m_SnapshotId));
  EXPECT_EQ(1, properties.m_lSnapshotsCount);
  EXPECT_STREQ(kDevice1, properties.m_pwszSnapshotDeviceObject);
  EXPECT_STREQ(L"\\\\?\\Volume{FA4E0000-0000-0000-0000-000000000043}\\", properties.m_pwszOriginalVolumeName);
  EXPECT_STREQ(L"FAKEVSS-EXPOSED-PATH", properties.m_pwszExposedPath);
  EXPECT_EQ(VSS_SS_CREATED, properties.m_eStatus);
  EXPECT_NE(0, properties.m_tsCreationTimestamp);

  IMalloc *allocator = NULL;
  ASSERT_EQ(S_OK, CoGetMalloc(1, &allocator));
  VSS_PWSZ strings[] = {properties.m_pwszSnapshotDeviceObject, properties.m_pwszOriginalVolumeName,
                        properties.m_pwszOriginatingMachine,   properties.m_pwszServiceMachine,
                        properties.m_pwszExposedName,          properties.m_pwszExposedPath};
  // DidAlloc returns 1 for a block that came from the COM task allocator. A requester may free
  // these strings with CoTaskMemFree, so memory from another heap would break it.
  for (VSS_PWSZ text : strings) EXPECT_EQ(1, allocator->DidAlloc(text));
  allocator->Release();

  TheService().FreeProperties(&properties);
  EXPECT_EQ(nullptr, properties.m_pwszSnapshotDeviceObject);
  // The structure is recognised as P1 although its strings are already freed, so the call is
  // logged as "P1 again" and does not raise PropertiesFreed.
  TheService().FreeProperties(&properties);
  TheService().FreeProperties(NULL);
  VSS_SNAPSHOT_PROP stranger;
  // A structure the service never filled. Its log line holds its address, which differs from run
  // to run, so only the " unknown)" at the end is compared.
  memset(&stranger, 0, sizeof stranger);
  TheService().FreeProperties(&stranger);

  std::vector<std::string> lines = FakeVss_LogLines();
  ASSERT_GE(lines.size(), 4u);
  // The four frees above are the last four lines, in call order: P1, P1 again, null, unknown.
  EXPECT_EQ("VssFreeSnapshotProperties(P1)", lines[lines.size() - 4]);
  EXPECT_EQ("VssFreeSnapshotProperties(P1 again)", lines[lines.size() - 3]);
  EXPECT_EQ("VssFreeSnapshotProperties(null)", lines[lines.size() - 2]);
  EXPECT_NE(std::string::npos, lines.back().find(" unknown)")) << lines.back();
  EXPECT_EQ(1, Counters().PropertiesFreed);
  EndCopy(components);
  CoUninitialize();
}

// What opening a copy's kernel device says, as a process would ask it.
std::string DeviceState(int copy) {
  std::wstring path = L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" + std::to_wstring(copy);
  // An access mask of 0 asks for neither reading nor writing, so the open only tells whether the
  // device can be found.
  HANDLE device = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  // Only ERROR_FILE_NOT_FOUND counts as gone. Another failure gives "error", which matches neither
  // expectation, so a device that exists but cannot be opened is not taken for a deleted one.
  if (device == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? "gone" : "error";
  CloseHandle(device);
  return "exists";
}

// A copy's device lives exactly as long as the copy; with the deletion lag
// on, until the deletions are finished.
TEST_F(FakeVssTest, CopysDeviceLivesWithTheCopy) {
  for (bool lag : {false, true}) {
    SCOPED_TRACE(lag ? "lag" : "no lag");
    // The reset also restarts the copy numbers, so both passes look at device 1. It turns the lag
    // off too, so the lag has to be set after it.
    FakeVss_Reset();
    FakeVss_SetDeletionLag(lag ? 1 : 0);
    EXPECT_EQ("gone", DeviceState(1));
    Object *components = NULL;
    StartCopy(&components);
    ASSERT_NE(nullptr, components);
    EXPECT_EQ("exists", DeviceState(1));
    EXPECT_EQ(L'C', FakeVss_DeviceVolume(L"\\Device\\HarddiskVolumeShadowCopy1"));
    // Copy 2 was never made, so its path has no volume. These paths are kernel names, without the
    // "\\?\GLOBALROOT" that DeviceState needs to open the device.
    EXPECT_EQ(0, FakeVss_DeviceVolume(L"\\Device\\HarddiskVolumeShadowCopy2"));
    EndCopy(components);
    if (lag) {
      EXPECT_EQ("exists", DeviceState(1)) << "deleted before the deletions were finished";
      FakeVss_FinishDeletions();
      // Allows for a device that disappears a little after the call: up to 100 looks, 50 ms apart,
      // about 5 seconds. The check below then decides.
      for (int i = 0; i < 100 && DeviceState(1) != "gone"; ++i) Sleep(50);
    }
    EXPECT_EQ("gone", DeviceState(1));
    EXPECT_EQ(0, FakeVss_DeviceVolume(L"\\Device\\HarddiskVolumeShadowCopy1"));
  }
}

TEST_F(FakeVssTest, ShadowCopyEndsWithTheLastReleaseOfItsRequester) {
  Object *components = NULL;
  StartCopy(&components);
  ASSERT_NE(nullptr, components);
  // The factory hands the object out with one reference. From here the count goes 2 (AddRef), 3
  // (QueryInterface), then 2, 1 and 0 with the three releases.
  EXPECT_EQ(1, FakeVss_GetRefCount("C1"));
  EXPECT_EQ(2u, AddRef(components));
  EXPECT_EQ(2, FakeVss_GetRefCount("C1"));

  Object *unknown = NULL;
  // The id of IUnknown, {00000000-0000-0000-C000-000000000046}, the one interface the object
  // answers to.
  const IID unknownIid = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  EXPECT_EQ(S_OK, Slot<QueryInterfaceMethod>(components, kComponentsQueryInterface)(
                      components, unknownIid, reinterpret_cast<void **>(&unknown)));
  // The same pointer comes back with one more reference, which has to be released like the others.
  EXPECT_EQ(components, unknown);
  EXPECT_EQ(3, FakeVss_GetRefCount("C1"));
  EXPECT_EQ(2u, Release(components));
  EXPECT_EQ(1u, Release(components));
  EXPECT_EQ(1, Counters().SnapshotsLive) << "the copy ended before the last Release";
  EXPECT_EQ(1, Counters().ComponentsLive);

  EXPECT_EQ(0u, Release(components));
  EXPECT_EQ(0, FakeVss_GetRefCount("C1"));
  EXPECT_EQ(0, Counters().SnapshotsLive);
  EXPECT_EQ(0, Counters().ComponentsLive);
  // A3 belongs to DoSnapshotSet. A released object still reads 0, while -1 means there is no such
  // object: this test created only A1 to A3, and X is not a kind of object.
  EXPECT_EQ(0, FakeVss_GetRefCount("A3"));
  EXPECT_EQ(-1, FakeVss_GetRefCount("A9"));
  EXPECT_EQ(-1, FakeVss_GetRefCount("X1"));
}

// Each fault of an asynchronous step, seen at DoSnapshotSet: what the
// requester gets back and whether the copy is made.
TEST_F(FakeVssTest, AsyncStepFaultsShowWhereArmed) {
  const HRESULT failure = VSS_E_UNEXPECTED;
  // One row holds the fault to arm (Kind, Value), the five results RunAsync should collect, and
  // whether a shadow copy is made. In "query fails" the copy is made although its status cannot be
  // read, because the operation completes in Wait. In "wait fails" it stays pending and nothing is
  // made.
  struct Case {
    const char *Name;
    int Kind;
    HRESULT Value;
    HRESULT Call;
    bool GotObject;
    HRESULT Wait;
    HRESULT Query;
    HRESULT Status;
    bool Made;
  } cases[] = {
      {"none", FAKEVSS_FAULT_NONE, 0, S_OK, true, S_OK, S_OK, VSS_S_ASYNC_FINISHED, true},
      {"call fails", FAKEVSS_FAULT_FAIL, failure, failure, false, E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED, false},
      {"fails with object", FAKEVSS_FAULT_FAIL_WITH_OUTPUT, failure, failure, true, S_OK, S_OK, failure, false},
      {"null object", FAKEVSS_FAULT_NULL_OBJECT, 0, S_OK, false, E_UNEXPECTED, E_UNEXPECTED, E_UNEXPECTED, false},
      {"wait fails", FAKEVSS_FAULT_WAIT_FAILS, failure, S_OK, true, failure, S_OK, VSS_S_ASYNC_PENDING, false},
      {"query fails", FAKEVSS_FAULT_QUERY_STATUS_FAILS, failure, S_OK, true, S_OK, failure, E_UNEXPECTED, true},
      {"pending", FAKEVSS_FAULT_STATUS, VSS_S_ASYNC_PENDING, S_OK, true, S_OK, S_OK, VSS_S_ASYNC_PENDING, false},
      {"cancelled", FAKEVSS_FAULT_STATUS, VSS_S_ASYNC_CANCELLED, S_OK, true, S_OK, S_OK, VSS_S_ASYNC_CANCELLED,
       false},
      {"failed status", FAKEVSS_FAULT_STATUS, failure, S_OK, true, S_OK, S_OK, failure, false},
      {"finished", FAKEVSS_FAULT_STATUS, VSS_S_ASYNC_FINISHED, S_OK, true, S_OK, S_OK, VSS_S_ASYNC_FINISHED, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    FakeVss_Reset();
    // Armed before the conversation starts. A fault counts only the calls of its own step, so the
    // steps before DoSnapshotSet run normally and StartUpToSnapshot's own checks still hold.
    ASSERT_EQ(0, FakeVss_SetFault(FAKEVSS_STEP_DO_SNAPSHOT_SET, c.Kind, c.Value, FAKEVSS_ONCE));
    VSS_ID snapshotId;
    AsyncRun run;
    Object *components = StartUpToSnapshot(&snapshotId, &run);
    ASSERT_NE(nullptr, components);
    EXPECT_EQ(c.Call, run.Call);
    EXPECT_EQ(c.GotObject, run.GotObject);
    EXPECT_EQ(c.Wait, run.Wait);
    EXPECT_EQ(c.Query, run.Query);
    EXPECT_EQ(c.Status, run.Status);
    EXPECT_EQ(c.Made ? 1 : 0, Counters().SnapshotsMade);
    VSS_SNAPSHOT_PROP properties;
    HRESULT got = Slot<GetSnapshotPropertiesMethod>(components, kGetSnapshotProperties)(components, snapshotId,
                                                                                        &properties);
    // The snapshot id is valid in every row, since AddToSnapshotSet succeeded. Whether the copy
    // was made decides the answer.
    EXPECT_EQ(c.Made ? S_OK : VSS_E_OBJECT_NOT_FOUND, got);
    // The structure is uninitialised unless the call filled it, so it may be freed only after
    // S_OK.
    if (got == S_OK) TheService().FreeProperties(&properties);
    // Released without BackupComplete, which would be refused in the rows that made no copy. The
    // last Release alone ends the copy and brings SnapshotsLive back to 0.
    EXPECT_EQ(0u, Release(components));
    EXPECT_EQ(0, Counters().SnapshotsLive);
    EXPECT_EQ(0, Counters().AsyncLive);
  }
}

TEST_F(FakeVssTest, FactoryFaults) {
  struct Case {
    int Kind;
    HRESULT Returned;
    bool GotObject;
    const char *Line;
  } cases[] = {
      {FAKEVSS_FAULT_FAIL, E_ACCESSDENIED, false, "CreateVssBackupComponents -> failed 0x80070005"},
      {FAKEVSS_FAULT_FAIL_WITH_OUTPUT, E_ACCESSDENIED, true, "CreateVssBackupComponents -> failed 0x80070005, C1"},
      {FAKEVSS_FAULT_NULL_OBJECT, S_OK, false, "CreateVssBackupComponents -> null"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Line);
    FakeVss_Reset();
    // The value is passed for each kind, but the null-object fault makes no use of it: that call
    // returns S_OK.
    ASSERT_EQ(0, FakeVss_SetFault(FAKEVSS_STEP_CREATE, c.Kind, E_ACCESSDENIED, FAKEVSS_ONCE));
    // Starts as a non-null value that is no object, so the test passes only if the factory itself
    // writes null when it hands nothing back.
    Object *components = reinterpret_cast<Object *>(1);
    EXPECT_EQ(c.Returned, TheService().Create(&components));
    EXPECT_EQ(c.GotObject, components != NULL);
    // Compared before the Release below, which would add a second line.
    EXPECT_EQ(std::vector<std::string>{c.Line}, FakeVss_LogLines());
    // A call that fails yet hands back an object has still given out a reference. Without this
    // Release ComponentsLive would stay at 1.
    if (components != NULL) Release(components);
    EXPECT_EQ(0, Counters().ComponentsLive);
  }
}

TEST_F(FakeVssTest, FaultsFireAtTheChosenCallOnceOrAlways) {
  struct Case {
    int Nth;
    int Always;
    // With Nth 3 and FAKEVSS_ONCE, calls 1 and 2 pass, call 3 fails, and the spent fault lets 4
    // and 5 pass. With Nth 2 and FAKEVSS_ALWAYS, call 1 passes and calls 2 to 5 fail.
    std::vector<HRESULT> Results;  // of five calls
  } cases[] = {
      {1, FAKEVSS_ONCE, {E_FAIL, S_OK, S_OK, S_OK, S_OK}},
      {3, FAKEVSS_ONCE, {S_OK, S_OK, E_FAIL, S_OK, S_OK}},
      {1, FAKEVSS_ALWAYS, {E_FAIL, E_FAIL, E_FAIL, E_FAIL, E_FAIL}},
      {2, FAKEVSS_ALWAYS, {S_OK, E_FAIL, E_FAIL, E_FAIL, E_FAIL}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "nth " << c.Nth << " always " << c.Always);
    FakeVss_Reset();
    ASSERT_EQ(0, FakeVss_SetFaultAt(FAKEVSS_STEP_INITIALIZE_FOR_BACKUP, FAKEVSS_FAULT_FAIL, E_FAIL, c.Nth,
                                    c.Always));
    std::vector<HRESULT> results;
    for (int i = 0; i < 5; ++i) {
      // A new object for each call, because InitializeForBackup is accepted once per object. A
      // second call would return VSS_E_BAD_STATE and hide whether the fault fired.
      Object *components = NULL;
      ASSERT_EQ(S_OK, TheService().Create(&components));
      results.push_back(Slot<InitializeForBackupMethod>(components, kInitializeForBackup)(components, NULL));
      Release(components);
    }
    EXPECT_EQ(c.Results, results);
  }
  // A kind that does not fit the step is refused, and nothing is armed.
  EXPECT_EQ(-1, FakeVss_SetFault(FAKEVSS_STEP_INITIALIZE_FOR_BACKUP, FAKEVSS_FAULT_WAIT_FAILS, E_FAIL, 1));
  // A null object applies to CREATE and the async steps, and this step is neither. The next line
  // uses FAKEVSS_STEP_COUNT, one past the last step.
  EXPECT_EQ(-1, FakeVss_SetFault(FAKEVSS_STEP_GET_SNAPSHOT_PROPERTIES, FAKEVSS_FAULT_NULL_OBJECT, 0, 1));
  EXPECT_EQ(-1, FakeVss_SetFault(FAKEVSS_STEP_COUNT, FAKEVSS_FAULT_FAIL, E_FAIL, 1));
}

// The service refuses calls out of order, so a requester that skips a step
// or does not wait for one is caught.
TEST_F(FakeVssTest, CallsOutOfOrderAreRefused) {
  Object *components = NULL;
  ASSERT_EQ(S_OK, TheService().Create(&components));
  VSS_ID id;
  EXPECT_EQ(VSS_E_BAD_STATE, Slot<StartSnapshotSetMethod>(components, kStartSnapshotSet)(components, &id));
  EXPECT_EQ(S_OK, Slot<InitializeForBackupMethod>(components, kInitializeForBackup)(components, NULL));
  EXPECT_EQ(VSS_E_BAD_STATE, Slot<InitializeForBackupMethod>(components, kInitializeForBackup)(components, NULL));
  WCHAR volume[] = L"C:\\";
  EXPECT_EQ(VSS_E_BAD_STATE, Slot<AddToSnapshotSetMethod>(components, kAddToSnapshotSet)(components, volume,
                                                                                         kNullId, &id));
  EXPECT_EQ(S_OK, Slot<StartSnapshotSetMethod>(components, kStartSnapshotSet)(components, &id));
  WCHAR notARoot[] = L"C:";
  EXPECT_EQ(VSS_E_OBJECT_NOT_FOUND, Slot<AddToSnapshotSetMethod>(components, kAddToSnapshotSet)(
                                        components, notARoot, kNullId, &id));
  // Neither the null id nor the service's own provider. The refused attempts leave the object
  // usable: the next correct call succeeds.
  const VSS_ID otherProvider = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(VSS_E_PROVIDER_NOT_REGISTERED, Slot<AddToSnapshotSetMethod>(components, kAddToSnapshotSet)(
                                               components, volume, otherProvider, &id));
  VSS_ID snapshotId;
  EXPECT_EQ(S_OK, Slot<AddToSnapshotSetMethod>(components, kAddToSnapshotSet)(components, volume, kNullId,
                                                                               &snapshotId));
  // PrepareForBackup not waited for: its operation has not completed.
  Object *async = NULL;
  ASSERT_EQ(S_OK, Slot<AsyncStepMethod>(components, kPrepareForBackup)(components, &async));
  HRESULT status = S_OK;
  // Asking succeeds even while the operation is unfinished. The pending state is in `status`, not
  // in the returned HRESULT.
  EXPECT_EQ(S_OK, Slot<QueryStatusMethod>(async, kAsyncQueryStatus)(async, &status, NULL));
  EXPECT_EQ(VSS_S_ASYNC_PENDING, status);
  Object *doAsync = NULL;
  EXPECT_EQ(VSS_E_BAD_STATE, Slot<AsyncStepMethod>(components, kDoSnapshotSet)(components, &doAsync));
  EXPECT_EQ(nullptr, doAsync);
  // The refused call hands back no object, so RunAsync stops after it and Call holds the refusal.
  EXPECT_EQ(VSS_E_BAD_STATE, RunAsync(components, kBackupComplete).Call);
  // This Wait completes PrepareForBackup, and that alone lets the same DoSnapshotSet succeed below
  // after being refused above.
  Slot<WaitMethod>(async, kAsyncWait)(async);
  Release(async);
  EXPECT_EQ(VSS_S_ASYNC_FINISHED, RunAsync(components, kDoSnapshotSet).Status);
  VSS_SNAPSHOT_PROP properties;
  // `id` was used for the snapshot set and the refused volumes, so it is not the snapshot id. Even
  // with a made copy the service does not accept it.
  EXPECT_EQ(VSS_E_OBJECT_NOT_FOUND, Slot<GetSnapshotPropertiesMethod>(components, kGetSnapshotProperties)(
                                        components, id, &properties));
  EXPECT_TRUE(LogHas("C1.StartSnapshotSet -> failed 0x80042301"));
  EndCopy(components);
}

TEST_F(FakeVssTest, ChosenDeviceNamesAreHandedBackAsTheyAre) {
  const std::wstring prefix = L"\\\\?\\GLOBALROOT";
  // Shapes at the edges of what a caller may have to parse: the prefix with nothing after its
  // backslash, the bare prefix, an empty string, and a name longer than MAX_PATH.
  const std::wstring names[] = {
      L"\\\\?\\GLOBALROOT\\Device\\X",
      prefix + L"\\",
      prefix,
      L"",
      prefix + L"\\Device\\" + std::wstring(300, L'v'),
  };
  for (const std::wstring &name : names) {
    SCOPED_TRACE(testing::Message() << "name of " << name.size() << " characters");
    FakeVss_Reset();
    ASSERT_EQ(0, FakeVss_SetDeviceName(name.c_str()));
    Object *components = NULL;
    EXPECT_EQ(name, StartCopy(&components));
    EndCopy(components);
  }
  FakeVss_Reset();
  FakeVss_SetDeviceNameNull();
  Object *components = NULL;
  EXPECT_EQ(L"<null>", StartCopy(&components));
  EXPECT_TRUE(LogHas(std::string("C1.GetSnapshotProperties(") + kSnapshotId1 + ") -> P1 null"));
  EndCopy(components);
  // Back to the numbered name, counting on.
  FakeVss_SetDeviceName(NULL);
  // There is no reset in between: the copy with the null name was number 1, so this one is number
  // 2.
  EXPECT_EQ(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2", StartCopy(&components));
  EndCopy(components);
  // 5000 characters exceed the limit of 4095, so the name is refused and the earlier choice stays.
  EXPECT_EQ(-1, FakeVss_SetDeviceName(std::wstring(5000, L'x').c_str()));
}

// A blocked step holds its caller until released; another thread (or
// process) learns that it is held.
TEST_F(FakeVssTest, BlockedStepsWaitForUnblock) {
  struct Case {
    // The two cases block in different places: an async step in the Wait of its object, so the
    // line names A3, and a plain step inside the call itself, so it names C1.
    int Step;
    const char *BlockedLine;
    const char *DoneLine;
  } cases[] = {
      {FAKEVSS_STEP_DO_SNAPSHOT_SET, "A3.Wait (blocked)", "A3.Wait -> 0x00000000"},
      {FAKEVSS_STEP_INITIALIZE_FOR_BACKUP, "C1.InitializeForBackup(null) (blocked)",
       "C1.InitializeForBackup(null) -> 0x00000000"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.BlockedLine);
    FakeVss_Reset();
    ASSERT_EQ(0, FakeVss_SetFault(c.Step, FAKEVSS_FAULT_BLOCK, 0, FAKEVSS_ONCE));
    // A timeout of 0 only looks. It must find nothing, or the wait below could be met by a signal
    // from an earlier block.
    EXPECT_EQ(0, FakeVss_WaitBlocked(0));
    struct Run {
      static unsigned __stdcall Start(void *context) {
        Object **components = static_cast<Object **>(context);
        StartCopy(components);
        return 0;
      }
    };
    // Written by the thread and read here only after the wait for the thread has succeeded, so it
    // needs no lock.
    Object *components = NULL;
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(NULL, 0, &Run::Start, &components, 0, NULL));
    // _beginthreadex reports failure with 0, so a null check is right here.
    ASSERT_NE(nullptr, thread);
    ASSERT_EQ(1, FakeVss_WaitBlocked(kChildTimeoutMs));
    // The blocked thread is the only one calling the service, so its line must be the last.
    EXPECT_EQ(c.BlockedLine, FakeVss_LogLines().back());
    EXPECT_FALSE(LogHas(c.DoneLine)) << "the blocked step went on by itself";
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(thread, 0));
    FakeVss_Unblock();
    // Once released, the thread runs the rest of the conversation to its end, so afterwards the
    // copy is made and `components` is set.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kChildTimeoutMs));
    CloseHandle(thread);
    EXPECT_TRUE(LogHas(c.DoneLine));
    EXPECT_EQ(1, Counters().SnapshotsMade);
    EndCopy(components);
  }
}

TEST_F(FakeVssTest, AnotherProcessSeesTheSameStateAndLog) {
  ASSERT_EQ(0, FakeVss_SetDeviceName(L"\\\\?\\GLOBALROOT\\Device\\FromTheParent"));
  DWORD child = 0;
  // Exit code 0 means the child's copy carried the device name set above. ChildMain returns 4 when
  // it got another one.
  ASSERT_EQ(0u, RunChild(L"--child-copy", &child));
  char line[128];
  snprintf(line, sizeof line, "[%lu] CreateVssBackupComponents -> C1", child);
  std::vector<std::string> lines = FakeVss_LogLinesWithPid();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(line, lines.front());
  EXPECT_EQ("C1.Release -> 0", FakeVss_LogLines().back());
  EXPECT_EQ(1, Counters().SnapshotsMade);
  // The child's releases show in the counters read here, since both processes use the same shared
  // state.
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

// A slot the requester must never call ends the process loudly, and so does
// a call on an object after its last Release.
TEST_F(FakeVssTest, TrapsAndMisuseEndTheCaller) {
  struct Case {
    const wchar_t *Arguments;
    DWORD ExitCode;
    const char *Line;
  } cases[] = {
      {L"--child-slot components 7", FAKEVSS_EXIT_TRAP, "TRAP IVssBackupComponents slot 7"},
      {L"--child-slot components 47", FAKEVSS_EXIT_TRAP, "TRAP IVssBackupComponents slot 47"},
      {L"--child-slot async 3", FAKEVSS_EXIT_TRAP, "TRAP IVssAsync slot 3"},
      {L"--child-slot async 7", FAKEVSS_EXIT_TRAP, "TRAP IVssAsync slot 7"},
      {L"--child-after-release", FAKEVSS_EXIT_MISUSE, "MISUSE C1.InitializeForBackup after its last Release"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Line);
    FakeVss_Reset();
    EXPECT_EQ(c.ExitCode, RunChild(c.Arguments));
    EXPECT_EQ(c.Line, FakeVss_LogLines().back());
  }
}

using vsstest::Exists;
using vsstest::NothingAt;
using vsstest::Opens;
using vsstest::ReadText;
using vsstest::WriteText;

// The stand-in's store of snapshot folders, beside dosdevices.
std::wstring FrozenStorePath() {
  std::wstring link = FakeVss_FrozenLinkPath();
  const std::wstring tail = L"\\dosdevices\\0:";
  // Also covers the empty path of a process not under Wine, where the subtraction below would wrap
  // around. A link "Z:\p\dosdevices\0:" gives "Z:\p\fakevss-frozen".
  if (link.size() < tail.size()) return std::wstring();
  return link.substr(0, link.size() - tail.size()) + L"\\fakevss-frozen";
}

// The position of the first line that starts with `start`, or -1.
int LineStarting(const std::vector<std::string> &lines, const std::string &start) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind(start, 0) == 0) return static_cast<int>(i);
  return -1;
}

// Adds a small live folder to the reset of the base class: a.txt, sub\b.txt and an empty folder,
// hence the ", 2 files" in the log. The empty one shows that folders without files are copied as
// well.
class FrozenCopyTest : public FakeVssTest {
 protected:
  void SetUp() override {
    // Comes first because its reset removes links left by earlier runs. A link still there
    // afterwards could not be told from one made by the test.
    FakeVssTest::SetUp();
    Link = FakeVss_FrozenLinkPath();
    ASSERT_FALSE(Link.empty()) << "frozen copies need Wine";
    ASSERT_TRUE(NothingAt(Link)) << "a link left behind";
    ASSERT_TRUE(WriteText(Live.File(L"a.txt"), "one"));
    ASSERT_TRUE(CreateDirectoryW(Live.File(L"sub").c_str(), NULL));
    ASSERT_TRUE(WriteText(Live.File(L"sub\\b.txt"), "two"));
    ASSERT_TRUE(CreateDirectoryW(Live.File(L"empty").c_str(), NULL));
  }
  // The reset removes whatever a failed test left; nothing may stay.
  void TearDown() override {
    // The reset has to run before the checks, since it is what removes the link and the snapshot
    // folders.
    FakeVssTest::TearDown();
    EXPECT_TRUE(NothingAt(Link));
    EXPECT_TRUE(NothingAt(FrozenStorePath()));
  }

  std::wstring Link;
  // Stands for the volume; the copy's log line names it.
  vsstest::TempFolder Live{L"fakevss-live-" + std::to_wstring(GetCurrentProcessId())};
};

// The link is where Wine looks for "0:": the dosdevices folder of the prefix
// the test runs in, found here from WINEPREFIX, independently of the stand-in.
TEST_F(FrozenCopyTest, LinkGoesInThePrefixsDosDevicesFolder) {
  char prefix[MAX_PATH];
  DWORD length = GetEnvironmentVariableA("WINEPREFIX", prefix, MAX_PATH);
  // 0 means the variable is not set. A result of MAX_PATH or more is the size needed, which means
  // the buffer was too small and holds no usable path.
  if (length == 0 || length >= MAX_PATH) GTEST_SKIP() << "WINEPREFIX is not set";
  typedef WCHAR *(CDECL * DosName)(const char *);
  // An export of Wine's own kernel32 that turns a Unix path into a DOS path. The result is
  // allocated on the process heap, so it is freed with HeapFree.
  DosName toDos = reinterpret_cast<DosName>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_dos_file_name")));
  ASSERT_NE(nullptr, toDos);
  WCHAR *folder = toDos((std::string(prefix) + "/dosdevices").c_str());
  ASSERT_NE(nullptr, folder);
  std::wstring expected = std::wstring(folder) + L"\\0:";
  HeapFree(GetProcessHeap(), 0, folder);
  EXPECT_EQ(0, _wcsicmp(expected.c_str(), Link.c_str())) << "expected the link at " << testing::PrintToString(expected);
}

// The copy is made inside DoSnapshotSet's Wait, holds the folder as it was
// then whatever happens to the live one, and goes with the last Release.
TEST_F(FrozenCopyTest, CopyIsMadeWithTheShadowCopyAndEndsWithIt) {
  ASSERT_EQ(0, FakeVss_SetFrozenFolder(Live.Path.c_str()));
  VSS_ID snapshotId;
  AsyncRun run;
  Object *components = StartUpToSnapshot(&snapshotId, &run);
  ASSERT_NE(nullptr, components);
  std::vector<std::string> lines = FakeVss_LogLines();
  int made = LineStarting(lines, "FROZEN C1 0: linked to a copy of ");
  // At least 1, not just found: the next check reads the line before it. The FROZEN line between
  // the DoSnapshotSet call and the result of A3.Wait shows that the copy is made inside the Wait.
  ASSERT_GE(made, 1) << "no frozen copy made";
  EXPECT_EQ("C1.DoSnapshotSet -> A3", lines[made - 1]);
  EXPECT_EQ("A3.Wait -> 0x00000000", lines.at(made + 1));
  EXPECT_NE(std::string::npos, lines[made].find("fakevss-live-")) << lines[made];
  EXPECT_NE(std::string::npos, lines[made].find(", 2 files")) << lines[made];

  // Wine shows the link as a folder that is a reparse point.
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
            GetFileAttributesW(Link.c_str()) & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
  EXPECT_EQ("one", ReadText(L"0:\\a.txt"));
  EXPECT_EQ("two", ReadText(L"0:\\sub\\b.txt"));
  DWORD empty = GetFileAttributesW(L"0:\\empty");
  EXPECT_TRUE(empty != INVALID_FILE_ATTRIBUTES && (empty & FILE_ATTRIBUTE_DIRECTORY));

  // The live folder changes; the frozen one does not.
  ASSERT_TRUE(WriteText(Live.File(L"a.txt"), "one, rewritten"));
  ASSERT_TRUE(WriteText(Live.File(L"new.txt"), "new"));
  ASSERT_TRUE(DeleteFileW(Live.File(L"sub\\b.txt").c_str()));
  EXPECT_EQ("one", ReadText(L"0:\\a.txt"));
  EXPECT_EQ("two", ReadText(L"0:\\sub\\b.txt"));
  // Error 2 is ERROR_FILE_NOT_FOUND: the file was created after the copy, so the frozen folder
  // must not have it.
  EXPECT_EQ("<error 2>", ReadText(L"0:\\new.txt"));
  // Nothing defines "0:" in the namespace: only the link leads there.
  wchar_t target[256];
  // QueryDosDeviceW returns 0 for a name that has no definition.
  EXPECT_EQ(0u, QueryDosDeviceW(L"0:", target, 256));

  EXPECT_EQ(VSS_S_ASYNC_FINISHED, RunAsync(components, kBackupComplete).Status);
  EXPECT_TRUE(Exists(Link)) << "the copy ended before the last Release";
  EXPECT_EQ(0u, Release(components));
  lines = FakeVss_LogLines();
  ASSERT_GE(lines.size(), 2u);
  // The removal is logged before the result of the Release because it happens inside that call.
  EXPECT_EQ("FROZEN C1 0: link and copy removed", lines[lines.size() - 2]);
  EXPECT_EQ("C1.Release -> 0", lines.back());
  EXPECT_TRUE(NothingAt(Link));
  EXPECT_TRUE(NothingAt(FrozenStorePath()));
  EXPECT_FALSE(Opens(L"0:\\a.txt"));
  // Removing the link and the snapshot folder must leave the live folder as it is.
  EXPECT_EQ("one, rewritten", ReadText(Live.File(L"a.txt")));

  // The next copy freezes the folder as it is by then.
  EXPECT_EQ(L"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy2", StartCopy(&components));
  // Again 2 files: new.txt was added and sub\b.txt deleted since the first copy.
  EXPECT_TRUE(LogHas("FROZEN C2 0: linked to a copy of \"" + std::string(Live.Path.begin(), Live.Path.end()) +
                     "\", 2 files"));
  EXPECT_EQ("one, rewritten", ReadText(L"0:\\a.txt"));
  EXPECT_EQ("new", ReadText(L"0:\\new.txt"));
  EXPECT_EQ("<error 2>", ReadText(L"0:\\sub\\b.txt"));
  EndCopy(components);
  EXPECT_TRUE(NothingAt(Link));
}

// Off unless turned on, and turned off by null and by a reset; refused for
// what is not a folder.
TEST_F(FrozenCopyTest, OnlyCopiesMadeWhileTurnedOnAreFrozen) {
  struct Case {
    const char *Name;
    // A plain function pointer, so the lambdas in the table cannot capture anything and get the
    // live folder as an argument.
    void (*Arrange)(const std::wstring &live);
  } cases[] = {
      {"never turned on", [](const std::wstring &) {}},
      {"turned off", [](const std::wstring &live) {
         EXPECT_EQ(0, FakeVss_SetFrozenFolder(live.c_str()));
         EXPECT_EQ(0, FakeVss_SetFrozenFolder(NULL));
       }},
      {"reset", [](const std::wstring &live) {
         EXPECT_EQ(0, FakeVss_SetFrozenFolder(live.c_str()));
         FakeVss_Reset();
       }},
      {"refused folders", [](const std::wstring &live) {
         EXPECT_EQ(-1, FakeVss_SetFrozenFolder((live + L"\\no-such-folder").c_str()));
         EXPECT_EQ(-1, FakeVss_SetFrozenFolder((live + L"\\a.txt").c_str()));
         // The added 1100 characters alone exceed the limit of 1023 for the full path.
         EXPECT_EQ(-1, FakeVss_SetFrozenFolder((live + L"\\" + std::wstring(1100, L'x')).c_str()));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    FakeVss_Reset();
    c.Arrange(Live.Path);
    Object *components = NULL;
    // The shadow copy itself is made as usual, with its default device name. Only the link and the
    // FROZEN lines must be absent, both now and after its end.
    EXPECT_EQ(kDevice1, StartCopy(&components));
    EXPECT_TRUE(NothingAt(Link));
    EXPECT_EQ(-1, LineStarting(FakeVss_LogLines(), "FROZEN"));
    EndCopy(components);
    EXPECT_EQ(-1, LineStarting(FakeVss_LogLines(), "FROZEN"));
  }
}

// "0:" names one folder at a time: a second copy made while the first's link
// lives gets none, and its end leaves the first one's link alone.
TEST_F(FrozenCopyTest, OneLinkAtATime) {
  ASSERT_EQ(0, FakeVss_SetFrozenFolder(Live.Path.c_str()));
  Object *first = NULL;
  Object *second = NULL;
  StartCopy(&first);
  // Changed between the two copies, so the text behind "0:" tells them apart: "one" is the first
  // copy, "later" would be the second.
  ASSERT_TRUE(WriteText(Live.File(L"a.txt"), "later"));
  StartCopy(&second);
  EXPECT_TRUE(LogHas("FROZEN C2 0: in use by C1, no link"));
  EXPECT_EQ("one", ReadText(L"0:\\a.txt"));
  EndCopy(second);
  EXPECT_EQ("one", ReadText(L"0:\\a.txt"));
  EndCopy(first);
  EXPECT_TRUE(NothingAt(Link));

  Object *third = NULL;
  // With the first copy ended the link is free again, so this copy gets it and shows the text
  // written since.
  StartCopy(&third);
  EXPECT_EQ("later", ReadText(L"0:\\a.txt"));
  EndCopy(third);
}

// A process that ends holding a frozen copy leaves its link and snapshot
// folder behind (a real copy would die with it); the next reset removes
// them, and copies are frozen again after it.
TEST_F(FrozenCopyTest, ResetRemovesWhatAProcessThatEndedLeftBehind) {
  ASSERT_EQ(0, FakeVss_SetFrozenFolder(Live.Path.c_str()));
  ASSERT_EQ(0u, RunChild(L"--child-frozen-copy-left"));
  // The child ended without its last Release, so the count was never lowered.
  EXPECT_EQ(1, Counters().SnapshotsLive);
  EXPECT_EQ("one", ReadText(L"0:\\a.txt"));
  EXPECT_TRUE(Exists(FrozenStorePath()));

  FakeVss_Reset();
  EXPECT_TRUE(NothingAt(Link));
  EXPECT_TRUE(NothingAt(FrozenStorePath()));
  EXPECT_FALSE(Opens(L"0:\\a.txt"));

  // The reset turned frozen copies off, so they have to be turned on again.
  ASSERT_EQ(0, FakeVss_SetFrozenFolder(Live.Path.c_str()));
  Object *components = NULL;
  StartCopy(&components);
  EXPECT_EQ("one", ReadText(L"0:\\a.txt"));
  EndCopy(components);
}

// A drive letter linked to each frozen copy as well, for hosts that define
// a letter of their own to the copy's device (Wine opens no files through
// that either): the same snapshot folder, made and removed with "0:", and
// by a reset when a process ended holding the copy. A drive of the prefix
// is never taken for one.
TEST_F(FrozenCopyTest, LetterIsLinkedToTheSameCopyAndGoesWithIt) {
  const wchar_t *refused[] = {L"C", L"z", L"1", L"?"};
  for (const wchar_t *letter : refused) EXPECT_EQ(-1, FakeVss_SetFrozenLetter(letter[0])) << letter[0];
  ASSERT_EQ(0, FakeVss_SetFrozenFolder(Live.Path.c_str()));
  ASSERT_EQ(0, FakeVss_SetFrozenLetter(L'q'));
  const std::wstring letterLink = Link.substr(0, Link.size() - 2) + L"q:";
  ASSERT_TRUE(NothingAt(letterLink));

  Object *components = NULL;
  StartCopy(&components);
  EXPECT_TRUE(LogHas("FROZEN C1 Q: linked to the same copy"));
  ASSERT_TRUE(WriteText(Live.File(L"a.txt"), "changed"));
  EXPECT_EQ("one", ReadText(L"q:\\a.txt"));
  EXPECT_EQ("two", ReadText(L"Q:\\sub\\b.txt"));
  EXPECT_EQ("one", ReadText(L"0:\\a.txt"));
  // Nothing defines the letter in the namespace: only the link leads there.
  wchar_t target[256];
  EXPECT_EQ(0u, QueryDosDeviceW(L"Q:", target, 256));
  EndCopy(components);
  std::vector<std::string> lines = FakeVss_LogLines();
  int letterGone = LineStarting(lines, "FROZEN C1 Q: link removed");
  EXPECT_GE(letterGone, 0);
  EXPECT_LT(letterGone, LineStarting(lines, "FROZEN C1 0: link and copy removed"));
  EXPECT_TRUE(NothingAt(letterLink));
  EXPECT_FALSE(Opens(L"Q:\\a.txt"));

  // Left behind by a process that ended holding its copy: the reset takes it.
  ASSERT_EQ(0u, RunChild(L"--child-frozen-copy-left"));
  EXPECT_EQ("changed", ReadText(L"Q:\\a.txt"));
  FakeVss_Reset();
  EXPECT_TRUE(NothingAt(letterLink));
  EXPECT_FALSE(Opens(L"Q:\\a.txt"));

  // Off after the reset.
  ASSERT_EQ(0, FakeVss_SetFrozenFolder(Live.Path.c_str()));
  StartCopy(&components);
  EXPECT_TRUE(NothingAt(letterLink));
  EXPECT_EQ(-1, LineStarting(FakeVss_LogLines(), "FROZEN C1 Q:"));
  EndCopy(components);
}

// Child modes: the conversation or the misuse, in a process of its own.
int ChildMain(int argc, char **argv) {
  // Exit codes tell the parent what went wrong: 2 no factory, 3 no requester object, 4 another
  // device name than the parent set, 5 a call that should have ended the process returned, 6 an
  // unknown mode. They do not overlap with the FAKEVSS_EXIT codes, 86 to 90.
  if (TheService().Create == NULL) return 2;
  std::string mode = argv[1];
  Object *components = NULL;
  if (mode == "--child-frozen-copy-left") {
    StartCopy(&components);
    // Ends without giving the copy back, as a killed process would.
    TerminateProcess(GetCurrentProcess(), components != NULL ? 0 : 3);
  }
  if (mode == "--child-copy") {
    std::wstring device = StartCopy(&components);
    if (components == NULL) return 3;
    EndCopy(components);
    return device == L"\\\\?\\GLOBALROOT\\Device\\FromTheParent" ? 0 : 4;
  }
  if (TheService().Create(&components) != S_OK) return 3;
  if (mode == "--child-after-release") {
    // Requester objects are never freed, so the call below still finds a slot table and reaches
    // the service, which ends the process.
    Release(components);
    Slot<InitializeForBackupMethod>(components, kInitializeForBackup)(components, NULL);
    return 5;
  }
  if (mode == "--child-slot" && argc == 4) {
    Object *target = components;
    if (strcmp(argv[2], "async") == 0) {
      // GatherWriterMetadata is refused on an object that is not initialised, and `target` would
      // then not become an async object.
      Slot<InitializeForBackupMethod>(components, kInitializeForBackup)(components, NULL);
      Slot<AsyncStepMethod>(components, kGatherWriterMetadata)(components, &target);
    }
    // WaitMethod serves for whatever slot is asked for: it passes just the object, and a trap ends
    // the process without returning, so the real signature does not matter.
    Slot<WaitMethod>(target, atoi(argv[3]))(target);
    return 5;
  }
  return 6;
}

}  // namespace

int main(int argc, char **argv) {
  // Handled before gtest starts, so a child runs its one mode and none of the tests. 7 is the
  // length of "--child".
  if (argc >= 2 && strncmp(argv[1], "--child", 7) == 0) return ChildMain(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
