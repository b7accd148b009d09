// Starts that fail: at every point of the conversation with the service
// (-101), when the request record cannot be allocated (-101), and when "0:"
// cannot be defined (-106). A failed start stops talking to the service at
// once, gives back everything it took from it without reporting completion,
// leaves the process as it was, and leaves its cause in GetLastError().
#include "single_fixture.h"

using namespace single;
using namespace vsstest;

namespace {

const std::string kFailed = std::string("failed ") + kFailureText;
const char kRelease[] = "C1.Release -> 0";
const char kSnapshotId[] = "{00000000-5A90-0000-0000-000000000001}";

// Where each step begins in StartConversation(), counted from 0.
enum Line {
  kCreateLine = 0, kInitLine = 1, kStateLine = 2, kGatherLine = 3, kStartSetLine = 7, kAddLine = 8,
  kPrepareLine = 9, kDoLine = 13, kPropertiesLine = 17
};

struct StartFailure {
  std::string Name;
  int Step;
  int Kind;
  size_t Kept;                    // lines of the successful start before the failure shows
  std::vector<std::string> Tail;  // what the log holds after them
};

// What GetLastError() gives after the failed start: the failing HRESULT,
// except where the service handed back no object at all.
DWORD ExpectedCause(int kind) {
  return kind == FAKEVSS_FAULT_NULL_OBJECT ? VSSSHARE_CAUSE_NO_OBJECT : static_cast<DWORD>(kFailure);
}

void PrintTo(const StartFailure &failure, std::ostream *out) { *out << failure.Name; }

// The three ways each asynchronous step can fail once its call succeeded,
// with `async` the object it handed back and `first` its call's line.
std::vector<StartFailure> AsyncWaitFailures(int fakeStep, size_t first, const char *async) {
  std::string a(async);
  return {
      {"WaitFails", fakeStep, FAKEVSS_FAULT_WAIT_FAILS, first + 1,
       {a + ".Wait -> " + kFailed, a + ".Release -> 0", kRelease}},
      {"QueryStatusFails", fakeStep, FAKEVSS_FAULT_QUERY_STATUS_FAILS, first + 2,
       {a + ".QueryStatus -> " + kFailed, a + ".Release -> 0", kRelease}},
      {"NegativeStatus", fakeStep, FAKEVSS_FAULT_STATUS, first + 2,
       {a + ".QueryStatus -> " + kFailureText, a + ".Release -> 0", kRelease}},
  };
}

// The ways an asynchronous step's call can fail: refused, refused but
// handing back an async object all the same, or succeeding without one.
std::vector<StartFailure> AsyncCallFailures(const char *step, int fakeStep, size_t first, const char *async) {
  std::string call = std::string("C1.") + step + " -> ";
  return {
      {"CallFails", fakeStep, FAKEVSS_FAULT_FAIL, first, {call + kFailed, kRelease}},
      {"CallFailsWithAsync", fakeStep, FAKEVSS_FAULT_FAIL_WITH_OUTPUT, first,
       {call + kFailed + ", " + async, std::string(async) + ".Release -> 0", kRelease}},
      {"CallHandsBackNull", fakeStep, FAKEVSS_FAULT_NULL_OBJECT, first, {call + "null", kRelease}},
  };
}

std::vector<StartFailure> Named(const char *prefix, std::vector<StartFailure> cases) {
  for (StartFailure &c : cases) c.Name = prefix + c.Name;
  return cases;
}

std::vector<StartFailure> AllStartFailures() {
  const std::string add = "C1.AddToSnapshotSet(\"C:\\\", {00000000-0000-0000-0000-000000000000}) -> ";
  std::vector<StartFailure> cases = {
      {"CreateFails", FAKEVSS_STEP_CREATE, FAKEVSS_FAULT_FAIL, kCreateLine,
       {"CreateVssBackupComponents -> " + kFailed}},
      // An object handed back by a failed create is the library's to release.
      {"CreateFailsWithObject", FAKEVSS_STEP_CREATE, FAKEVSS_FAULT_FAIL_WITH_OUTPUT, kCreateLine,
       {"CreateVssBackupComponents -> " + kFailed + ", C1", kRelease}},
      {"CreateHandsBackNull", FAKEVSS_STEP_CREATE, FAKEVSS_FAULT_NULL_OBJECT, kCreateLine,
       {"CreateVssBackupComponents -> null"}},
      {"InitializeForBackupFails", FAKEVSS_STEP_INITIALIZE_FOR_BACKUP, FAKEVSS_FAULT_FAIL, kInitLine,
       {"C1.InitializeForBackup(null) -> " + kFailed, kRelease}},
      {"SetBackupStateFails", FAKEVSS_STEP_SET_BACKUP_STATE, FAKEVSS_FAULT_FAIL, kStateLine,
       {"C1.SetBackupState(0,1,1,0) -> " + kFailed, kRelease}},
      {"StartSnapshotSetFails", FAKEVSS_STEP_START_SNAPSHOT_SET, FAKEVSS_FAULT_FAIL, kStartSetLine,
       {"C1.StartSnapshotSet -> " + kFailed, kRelease}},
      {"StartSnapshotSetFailsWithId", FAKEVSS_STEP_START_SNAPSHOT_SET, FAKEVSS_FAULT_FAIL_WITH_OUTPUT,
       kStartSetLine, {"C1.StartSnapshotSet -> " + kFailed + ", {00000000-5E70-0000-0000-000000000001}", kRelease}},
      {"AddToSnapshotSetFails", FAKEVSS_STEP_ADD_TO_SNAPSHOT_SET, FAKEVSS_FAULT_FAIL, kAddLine,
       {add + kFailed, kRelease}},
      {"AddToSnapshotSetFailsWithId", FAKEVSS_STEP_ADD_TO_SNAPSHOT_SET, FAKEVSS_FAULT_FAIL_WITH_OUTPUT, kAddLine,
       {add + kFailed + ", " + kSnapshotId, kRelease}},
      // The copy is made by now; the release ends it.
      {"GetSnapshotPropertiesFails", FAKEVSS_STEP_GET_SNAPSHOT_PROPERTIES, FAKEVSS_FAULT_FAIL, kPropertiesLine,
       {std::string("C1.GetSnapshotProperties(") + kSnapshotId + ") -> " + kFailed, kRelease}},
      // Strings the service filled in before failing are freed all the same.
      {"GetSnapshotPropertiesFailsWithProperties", FAKEVSS_STEP_GET_SNAPSHOT_PROPERTIES,
       FAKEVSS_FAULT_FAIL_WITH_OUTPUT, kPropertiesLine,
       {std::string("C1.GetSnapshotProperties(") + kSnapshotId + ") -> " + kFailed +
            ", P1 \"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1\"",
        "VssFreeSnapshotProperties(P1)", kRelease}},
  };
  struct AsyncStep {
    const char *Name;
    int FakeStep;
    size_t First;
    const char *Async;
  } steps[] = {{"GatherWriterMetadata", FAKEVSS_STEP_GATHER_WRITER_METADATA, kGatherLine, "A1"},
               {"PrepareForBackup", FAKEVSS_STEP_PREPARE_FOR_BACKUP, kPrepareLine, "A2"},
               {"DoSnapshotSet", FAKEVSS_STEP_DO_SNAPSHOT_SET, kDoLine, "A3"}};
  for (const AsyncStep &s : steps) {
    for (const StartFailure &c : Named(s.Name, AsyncCallFailures(s.Name, s.FakeStep, s.First, s.Async)))
      cases.push_back(c);
    for (const StartFailure &c : Named(s.Name, AsyncWaitFailures(s.FakeStep, s.First, s.Async)))
      cases.push_back(c);
  }
  return cases;
}

class FailedStart : public SingleProcessTest {
 protected:
  // What every failed start must leave: nothing of the service alive, no
  // completion reported, nothing written or defined, the process not
  // started, and a later start working normally.
  void ExpectFailedStartLeftNothing(const PathBuffer &path) {
    EXPECT_EQ(0, Counters().BackupCompleteCalls) << "completion reported for a copy nobody used";
    ExpectNothingAlive();
    EXPECT_TRUE(path.Untouched());
    ExpectStatus(0, 0);
    EXPECT_EQ(0, CallCount("DefineDosDeviceW"));
    EXPECT_EQ(L"", QueryExposureDevice());
    EXPECT_EQ(VSSSHARE_E_NOT_STARTED, library.End());

    PathBuffer again;
    EXPECT_EQ(VSSSHARE_OK, library.Start('C', again.Chars));
    EXPECT_EQ(VSSSHARE_OK, library.End());
    ExpectNothingAlive();
  }
};

class StartFailures : public FailedStart, public testing::WithParamInterface<StartFailure> {};

TEST_P(StartFailures, StopsAtTheFailingStepAndReleasesWhatItMade) {
  const StartFailure &failure = GetParam();
  ASSERT_EQ(0, FakeVss_SetFault(failure.Step, failure.Kind, kFailure, FAKEVSS_ONCE));
  PathBuffer path;
  EXPECT_EQ(VSSSHARE_E_SHADOW_COPY_FAILED, library.Start('C', path.Chars));
  EXPECT_EQ(ExpectedCause(failure.Kind), GetLastError());
  EXPECT_EQ(Splice(StartConversation(), failure.Kept, failure.Tail), FakeVss_LogLines());
  ExpectFailedStartLeftNothing(path);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, StartFailures, testing::ValuesIn(AllStartFailures()),
                         [](const testing::TestParamInfo<StartFailure> &info) { return info.param.Name; });

// The request record is allocated before anything else; without it the
// start fails like a failed create.
TEST_F(FailedStart, RequestRecordCannotBeAllocated) {
  ASSERT_TRUE(ArmFault("HeapAlloc", 1, false, ERROR_NOT_ENOUGH_MEMORY));
  PathBuffer path;
  EXPECT_EQ(VSSSHARE_E_SHADOW_COPY_FAILED, library.Start('C', path.Chars));
  EXPECT_EQ(VSSSHARE_CAUSE_NO_MEMORY, GetLastError());
  std::vector<CallRecord> allocations = Records("HeapAlloc");
  ASSERT_EQ(1u, allocations.size());
  EXPECT_TRUE(allocations[0].Faulted);
  // Whatever the library had asked the service for before is given back.
  std::vector<std::string> log = FakeVss_LogLines();
  if (!log.empty()) {
    EXPECT_EQ(kRelease, log.back());
  }
  ExpectFailedStartLeftNothing(path);
}

// Only a negative status is a failure: an operation that reports itself
// pending or cancelled does not stop the start. After the writer metadata
// the start then succeeds; after the later steps the service refuses what
// comes next (nothing was prepared, no copy was made), which shows that the
// library went on.
struct NonFailureStatus {
  const char *Name;
  int Step;
  long Status;
  int32_t Result;
  DWORD Cause;  // of a failed start: the refusal of the step that came next
  size_t Kept;
  std::vector<std::string> Tail;
};

void PrintTo(const NonFailureStatus &status, std::ostream *out) { *out << status.Name; }

std::vector<NonFailureStatus> AllNonFailureStatuses() {
  std::vector<std::string> start = StartConversation();
  auto gather = [&start](const char *status) {
    std::vector<std::string> tail(start.begin() + kGatherLine + 2, start.end());
    tail[0] = std::string("A1.QueryStatus -> ") + status;
    return tail;
  };
  const std::string notFound = std::string("C1.GetSnapshotProperties(") + kSnapshotId + ") -> failed 0x80042308";
  const DWORD badState = 0x80042301, objectNotFound = 0x80042308;
  return {
      {"GatherPending", FAKEVSS_STEP_GATHER_WRITER_METADATA, FAKEVSS_S_ASYNC_PENDING, VSSSHARE_OK, 0,
       kGatherLine + 2, gather("0x00042309")},
      {"GatherFinished", FAKEVSS_STEP_GATHER_WRITER_METADATA, FAKEVSS_S_ASYNC_FINISHED, VSSSHARE_OK, 0,
       kGatherLine + 2, gather("0x0004230A")},
      {"GatherCancelled", FAKEVSS_STEP_GATHER_WRITER_METADATA, FAKEVSS_S_ASYNC_CANCELLED, VSSSHARE_OK, 0,
       kGatherLine + 2, gather("0x0004230B")},
      {"PreparePending", FAKEVSS_STEP_PREPARE_FOR_BACKUP, FAKEVSS_S_ASYNC_PENDING, VSSSHARE_E_SHADOW_COPY_FAILED,
       badState, kPrepareLine + 2,
       {"A2.QueryStatus -> 0x00042309", "A2.Release -> 0", "C1.DoSnapshotSet -> failed 0x80042301", kRelease}},
      {"PrepareCancelled", FAKEVSS_STEP_PREPARE_FOR_BACKUP, FAKEVSS_S_ASYNC_CANCELLED,
       VSSSHARE_E_SHADOW_COPY_FAILED, badState, kPrepareLine + 2,
       {"A2.QueryStatus -> 0x0004230B", "A2.Release -> 0", "C1.DoSnapshotSet -> failed 0x80042301", kRelease}},
      {"DoSnapshotPending", FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_S_ASYNC_PENDING, VSSSHARE_E_SHADOW_COPY_FAILED,
       objectNotFound, kDoLine + 2, {"A3.QueryStatus -> 0x00042309", "A3.Release -> 0", notFound, kRelease}},
      {"DoSnapshotCancelled", FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_S_ASYNC_CANCELLED,
       VSSSHARE_E_SHADOW_COPY_FAILED, objectNotFound, kDoLine + 2,
       {"A3.QueryStatus -> 0x0004230B", "A3.Release -> 0", notFound, kRelease}},
  };
}

class NonFailureStatuses : public SingleProcessTest, public testing::WithParamInterface<NonFailureStatus> {};

TEST_P(NonFailureStatuses, DoNotStopTheStart) {
  const NonFailureStatus &status = GetParam();
  ASSERT_EQ(0, FakeVss_SetFault(status.Step, FAKEVSS_FAULT_STATUS, status.Status, FAKEVSS_ONCE));
  PathBuffer path;
  int32_t result = library.Start('C', path.Chars);
  DWORD cause = GetLastError();
  EXPECT_EQ(status.Result, result);
  EXPECT_EQ(Splice(StartConversation(), status.Kept, status.Tail), FakeVss_LogLines());
  if (status.Result != VSSSHARE_OK) {
    EXPECT_EQ(status.Cause, cause);
  }
  if (status.Result == VSSSHARE_OK) {
    EXPECT_TRUE(path.HoldsExposureDevice());
    ExpectStatus('C', 1);
    EXPECT_EQ(VSSSHARE_OK, library.End());
  } else {
    EXPECT_TRUE(path.Untouched());
    EXPECT_EQ(0, Counters().BackupCompleteCalls);
  }
  ExpectNothingAlive();
}

INSTANTIATE_TEST_SUITE_P(AsyncSteps, NonFailureStatuses, testing::ValuesIn(AllNonFailureStatuses()),
                         [](const testing::TestParamInfo<NonFailureStatus> &info) {
                           return std::string(info.param.Name);
                         });

// The copy is made but "0:" cannot be defined: the copy is released without
// reporting completion (nobody read from it, and writers would take a
// completion for a finished backup), and the process holds nothing.
TEST_F(FailedStart, DeviceCannotBeDefined) {
  ASSERT_TRUE(ArmFault("DefineDosDeviceW", 1, false, ERROR_ACCESS_DENIED));
  PathBuffer path;
  EXPECT_EQ(VSSSHARE_E_DEVICE_FAILED, library.Start('C', path.Chars));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  const std::vector<std::string> released = {kRelease};
  EXPECT_EQ(Concat(StartConversation(), released), FakeVss_LogLines());
  ExpectNothingAlive();
  EXPECT_TRUE(path.Untouched());
  ExpectStatus(0, 0);
  std::vector<CallRecord> definitions = Definitions();
  ASSERT_EQ(1u, definitions.size());
  EXPECT_EQ(static_cast<DWORD>(DDD_RAW_TARGET_PATH), definitions[0].Args[0]);
  EXPECT_EQ(ShadowDevice(1), definitions[0].Target);
  EXPECT_EQ(L"", QueryExposureDevice());

  EXPECT_EQ(VSSSHARE_E_NOT_STARTED, library.End());
  EXPECT_EQ(1u, Definitions().size()) << "an end removed a device that was never defined";
  EXPECT_EQ(Concat(StartConversation(), released), FakeVss_LogLines());
}

}  // namespace
