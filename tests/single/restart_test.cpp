// A second start in a process that already owns a copy and works alone:
// there is no record to join through, so the start makes a new copy. Until
// that copy is exposed the first one stays current; once it is, the first
// one can no longer be reached and is ended at once.
#include "single_fixture.h"

using namespace single;
using namespace vsstest;

namespace {

class SecondStart : public SingleProcessTest {
 protected:
  void SetUp() override {
    SingleProcessTest::SetUp();
    // Windows keeps an earlier definition of "0:" under a later one; Wine
    // refuses to define "0:" a second time. The seam reproduces the Windows
    // behaviour so that the second start can expose its copy here too.
    EmulateDeviceStacking(true);
    PathBuffer path;
    ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
    ASSERT_EQ(ShadowDevice(1), QueryExposureDevice());
    FakeVss_Note("second start");
  }

  // The log since the second start began.
  std::vector<std::string> SecondStartLog() {
    std::vector<std::string> log = FakeVss_LogLines();
    size_t note = 0;
    while (note < log.size() && log[note] != "NOTE second start") ++note;
    return std::vector<std::string>(log.begin() + std::min(note + 1, log.size()), log.end());
  }

  // The first copy is still the one in use, untouched.
  void ExpectFirstCopyCurrent() {
    EXPECT_EQ(1, FakeVss_GetRefCount("C1"));
    FakeVssCounters counters = Counters();
    EXPECT_EQ(1, counters.ComponentsLive);
    EXPECT_EQ(1, counters.SnapshotsLive);
    EXPECT_EQ(0, counters.AsyncLive);
    EXPECT_EQ(ShadowDevice(1), QueryExposureDevice());
    ExpectStatus('C', 1);
    for (const std::string &line : SecondStartLog())
      EXPECT_NE(0u, line.find("C1.")) << "the first copy was touched: " << line;
  }

  // One end completes and releases the copy in use as C<components> and
  // leaves nothing to end.
  void ExpectOneEndEndsEverything(int components, const std::wstring &device) {
    int async = Counters().AsyncCreated + 1;
    size_t removals = Definitions().size();
    ASSERT_EQ(VSSSHARE_OK, library.End());
    std::vector<std::string> log = FakeVss_LogLines();
    std::vector<std::string> end = EndConversation(components, async);
    ASSERT_LE(end.size(), log.size());
    EXPECT_EQ(end, std::vector<std::string>(log.end() - end.size(), log.end()));
    // Its own definition goes first; a definition of an earlier copy that
    // comes back from under it names a copy that has ended, and goes too.
    std::vector<CallRecord> definitions = Definitions();
    ASSERT_LT(removals, definitions.size());
    EXPECT_EQ(kExactRemoval, definitions[removals].Args[0]);
    EXPECT_EQ(device, definitions[removals].Target);
    for (size_t i = removals + 1; i < definitions.size(); ++i) {
      EXPECT_EQ(kExactRemoval, definitions[i].Args[0]);
      EXPECT_NE(device, definitions[i].Target);
    }
    EXPECT_EQ(L"", QueryExposureDevice());
    ExpectNothingAlive();
    ExpectStatus(0, 0);
    EXPECT_EQ(VSSSHARE_E_NOT_STARTED, library.End());
    EXPECT_EQ(definitions.size(), Definitions().size());
  }
};

struct FailedRestart {
  std::string Name;
  int Step;
  int Kind;
  int32_t Result;
};

void PrintTo(const FailedRestart &restart, std::ostream *out) { *out << restart.Name; }

class FailedSecondStart : public SecondStart, public testing::WithParamInterface<FailedRestart> {};

TEST_P(FailedSecondStart, KeepsTheFirstCopyCurrent) {
  const FailedRestart &restart = GetParam();
  ASSERT_EQ(0, FakeVss_SetFault(restart.Step, restart.Kind, kFailure, FAKEVSS_ONCE));
  PathBuffer path;
  EXPECT_EQ(restart.Result, library.Start('C', path.Chars));
  EXPECT_TRUE(path.Untouched());
  ExpectFirstCopyCurrent();
  EXPECT_EQ(0, Counters().BackupCompleteCalls);
  ExpectOneEndEndsEverything(1, ShadowDevice(1));
}

INSTANTIATE_TEST_SUITE_P(
    Points, FailedSecondStart,
    testing::Values(
        FailedRestart{"CreateFails", FAKEVSS_STEP_CREATE, FAKEVSS_FAULT_FAIL, VSSSHARE_E_SHADOW_COPY_FAILED},
        FailedRestart{"GatherWaitFails", FAKEVSS_STEP_GATHER_WRITER_METADATA, FAKEVSS_FAULT_WAIT_FAILS,
                      VSSSHARE_E_SHADOW_COPY_FAILED},
        FailedRestart{"PrepareCallFails", FAKEVSS_STEP_PREPARE_FOR_BACKUP, FAKEVSS_FAULT_FAIL,
                      VSSSHARE_E_SHADOW_COPY_FAILED},
        FailedRestart{"DoSnapshotNegativeStatus", FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_STATUS,
                      VSSSHARE_E_SHADOW_COPY_FAILED},
        FailedRestart{"GetSnapshotPropertiesFails", FAKEVSS_STEP_GET_SNAPSHOT_PROPERTIES, FAKEVSS_FAULT_FAIL,
                      VSSSHARE_E_SHADOW_COPY_FAILED}),
    [](const testing::TestParamInfo<FailedRestart> &info) { return info.param.Name; });

// The new copy is made but "0:" cannot be defined for it: that copy, not
// the first, is released right away, without completion (nobody read it).
TEST_F(SecondStart, NewCopyThatCannotBeExposedIsEndedAtOnce) {
  ASSERT_TRUE(ArmFault("DefineDosDeviceW", 1, false, ERROR_ACCESS_DENIED));
  PathBuffer path;
  EXPECT_EQ(VSSSHARE_E_DEVICE_FAILED, library.Start('C', path.Chars));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), GetLastError());
  EXPECT_TRUE(path.Untouched());
  std::vector<std::string> released = {"C2.Release -> 0"};
  EXPECT_EQ(Concat(StartConversation('C', 2, 4, 2), released), SecondStartLog());
  std::vector<CallRecord> definitions = Definitions();
  ASSERT_EQ(2u, definitions.size());
  EXPECT_EQ(ShadowDevice(2), definitions[1].Target);
  EXPECT_TRUE(definitions[1].Faulted);
  ExpectFirstCopyCurrent();
  ExpectOneEndEndsEverything(1, ShadowDevice(1));
}

// The new copy is exposed: the first one can no longer be reached and is
// completed and released right then. The second start's volume need not be
// the first one's.
class ExposedSecondStart : public SecondStart, public testing::WithParamInterface<char> {};

TEST_P(ExposedSecondStart, ReplacesTheFirstCopy) {
  const char volume = GetParam();
  PathBuffer path;
  ASSERT_EQ(VSSSHARE_OK, library.Start(volume, path.Chars));
  EXPECT_TRUE(path.HoldsExposureDevice());
  EXPECT_EQ(Concat(StartConversation(volume, 2, 4, 2), EndConversation(1, 7)), SecondStartLog());
  // The new mapping is pushed over the first one, and the process takes its
  // own first mapping out from under it: that copy has just ended.
  std::vector<CallRecord> definitions = Definitions();
  ASSERT_EQ(3u, definitions.size());
  EXPECT_EQ(static_cast<DWORD>(DDD_RAW_TARGET_PATH), definitions[1].Args[0]);
  EXPECT_EQ(ShadowDevice(2), definitions[1].Target);
  EXPECT_EQ(kExactRemoval, definitions[2].Args[0]);
  EXPECT_EQ(ShadowDevice(1), definitions[2].Target);
  EXPECT_EQ(ShadowDevice(2), QueryExposureDevice());
  EXPECT_EQ(0, FakeVss_GetRefCount("C1"));
  EXPECT_EQ(1, FakeVss_GetRefCount("C2"));
  FakeVssCounters counters = Counters();
  EXPECT_EQ(1, counters.ComponentsLive);
  EXPECT_EQ(1, counters.SnapshotsLive);
  ExpectStatus(volume, 1);
  // One end takes away the newer definition and ends the newer copy.
  ExpectOneEndEndsEverything(2, ShadowDevice(2));
}

INSTANTIATE_TEST_SUITE_P(Volumes, ExposedSecondStart, testing::Values('C', 'D'),
                         [](const testing::TestParamInfo<char> &info) { return std::string(1, info.param); });

// An operator took the first copy's "0:" out before the second start: the
// new copy's "0:" is defined where the name is free, and the replaced copy's
// mapping, which is no longer there, is not removed. Wine, like a system
// that ignores the exact match on removal, would take out the new one.
class RestartAfterAnOperator : public SingleProcessTest {};

TEST_F(RestartAfterAnOperator, KeepsTheNewCopysZero) {
  PathBuffer path;
  ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
  ASSERT_EQ(ShadowDevice(1), QueryExposureDevice());
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"0:", NULL));
  ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
  EXPECT_TRUE(path.HoldsExposureDevice());
  EXPECT_EQ(ShadowDevice(2), QueryExposureDevice());
  EXPECT_EQ(0, FakeVss_GetRefCount("C1")) << "the first copy has ended";
  ExpectStatus('C', 1);
  ASSERT_EQ(VSSSHARE_OK, library.End());
  EXPECT_EQ(L"", QueryExposureDevice());
  ExpectNothingAlive();
}

}  // namespace
