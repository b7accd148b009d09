// Ends whose steps fail: "0:" cannot be removed (-106), completion is not
// accepted (-102), or both (-102). The end is carried out all the same: the
// requester object is released, which ends the copy, and the process holds
// nothing afterwards. A "0:" whose removal failed names a copy that has
// ended by then, so the end takes it back as anyone who met it would.
#include "single_fixture.h"

using namespace single;
using namespace vsstest;

namespace {

const std::string kFailed = std::string("failed ") + kFailureText;
const char kRelease[] = "C1.Release -> 0";

struct EndFailure {
  std::string Name;
  bool RemovalFails;   // the removal of "0:" fails with ERROR_ACCESS_DENIED
  int CompleteFault;   // fault kind of BackupComplete, FAKEVSS_FAULT_NONE for none
  long Value;          // the fault's HRESULT or status
  int32_t Result;
  std::vector<std::string> Conversation;  // the end's lines in the log
};

// What GetLastError() gives after a failed end: the completion's HRESULT
// (no object handed back has a code of its own), else the removal's error.
DWORD ExpectedCause(const EndFailure &failure) {
  if (failure.Result == VSSSHARE_E_DEVICE_FAILED) return ERROR_ACCESS_DENIED;
  if (failure.CompleteFault == FAKEVSS_FAULT_NULL_OBJECT) return VSSSHARE_CAUSE_NO_OBJECT;
  return static_cast<DWORD>(failure.Value);
}

void PrintTo(const EndFailure &failure, std::ostream *out) { *out << failure.Name; }

std::vector<EndFailure> AllEndFailures() {
  return {
      {"RemovalFails", true, FAKEVSS_FAULT_NONE, 0, VSSSHARE_E_DEVICE_FAILED, EndConversation()},
      {"CompleteCallFails", false, FAKEVSS_FAULT_FAIL, kFailure, VSSSHARE_E_COMPLETION_FAILED,
       {"C1.BackupComplete -> " + kFailed, kRelease}},
      {"CompleteCallFailsWithAsync", false, FAKEVSS_FAULT_FAIL_WITH_OUTPUT, kFailure, VSSSHARE_E_COMPLETION_FAILED,
       {"C1.BackupComplete -> " + kFailed + ", A4", "A4.Release -> 0", kRelease}},
      {"CompleteHandsBackNull", false, FAKEVSS_FAULT_NULL_OBJECT, 0, VSSSHARE_E_COMPLETION_FAILED,
       {"C1.BackupComplete -> null", kRelease}},
      {"CompleteWaitFails", false, FAKEVSS_FAULT_WAIT_FAILS, kFailure, VSSSHARE_E_COMPLETION_FAILED,
       {"C1.BackupComplete -> A4", "A4.Wait -> " + kFailed, "A4.Release -> 0", kRelease}},
      {"CompleteQueryStatusFails", false, FAKEVSS_FAULT_QUERY_STATUS_FAILS, kFailure,
       VSSSHARE_E_COMPLETION_FAILED,
       {"C1.BackupComplete -> A4", "A4.Wait -> 0x00000000", "A4.QueryStatus -> " + kFailed, "A4.Release -> 0",
        kRelease}},
      {"CompleteNegativeStatus", false, FAKEVSS_FAULT_STATUS, kFailure, VSSSHARE_E_COMPLETION_FAILED,
       {"C1.BackupComplete -> A4", "A4.Wait -> 0x00000000", std::string("A4.QueryStatus -> ") + kFailureText,
        "A4.Release -> 0", kRelease}},
      // Only a negative status is a failure.
      {"CompletePendingIsNoFailure", false, FAKEVSS_FAULT_STATUS, FAKEVSS_S_ASYNC_PENDING, VSSSHARE_OK,
       {"C1.BackupComplete -> A4", "A4.Wait -> 0x00000000", "A4.QueryStatus -> 0x00042309", "A4.Release -> 0",
        kRelease}},
      {"CompleteCancelledIsNoFailure", false, FAKEVSS_FAULT_STATUS, FAKEVSS_S_ASYNC_CANCELLED, VSSSHARE_OK,
       {"C1.BackupComplete -> A4", "A4.Wait -> 0x00000000", "A4.QueryStatus -> 0x0004230B", "A4.Release -> 0",
        kRelease}},
      // The completion failure is the one reported.
      {"RemovalAndCompleteCallFail", true, FAKEVSS_FAULT_FAIL, kFailure, VSSSHARE_E_COMPLETION_FAILED,
       {"C1.BackupComplete -> " + kFailed, kRelease}},
      {"RemovalFailsAndNegativeStatus", true, FAKEVSS_FAULT_STATUS, kFailure, VSSSHARE_E_COMPLETION_FAILED,
       {"C1.BackupComplete -> A4", "A4.Wait -> 0x00000000", std::string("A4.QueryStatus -> ") + kFailureText,
        "A4.Release -> 0", kRelease}},
  };
}

class EndFailures : public SingleProcessTest, public testing::WithParamInterface<EndFailure> {};

TEST_P(EndFailures, AreReportedAndTheEndIsCarriedOut) {
  const EndFailure &failure = GetParam();
  PathBuffer path;
  ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
  if (failure.RemovalFails) {
    ASSERT_TRUE(ArmFault("DefineDosDeviceW", 1, false, ERROR_ACCESS_DENIED));
  }
  if (failure.CompleteFault != FAKEVSS_FAULT_NONE) {
    ASSERT_EQ(0, FakeVss_SetFault(FAKEVSS_STEP_BACKUP_COMPLETE, failure.CompleteFault, failure.Value,
                                  FAKEVSS_ONCE));
  }

  int32_t result = library.End();
  DWORD cause = GetLastError();
  EXPECT_EQ(failure.Result, result);
  if (failure.Result != VSSSHARE_OK) {
    EXPECT_EQ(ExpectedCause(failure), cause);
  }
  EXPECT_EQ(Concat(StartConversation(), failure.Conversation), FakeVss_LogLines());
  ExpectNothingAlive();
  ExpectStatus(0, 0);
  std::vector<CallRecord> definitions = Definitions();
  const size_t calls = failure.RemovalFails ? 3u : 2u;
  ASSERT_EQ(calls, definitions.size());
  EXPECT_EQ(kExactRemoval, definitions[1].Args[0]);
  EXPECT_EQ(failure.RemovalFails, definitions[1].Faulted);
  if (failure.RemovalFails) {
    EXPECT_EQ(kExactRemoval, definitions[2].Args[0]);
    EXPECT_EQ(ShadowDevice(1), definitions[2].Target);
    EXPECT_FALSE(definitions[2].Faulted);
  }
  EXPECT_EQ(L"", QueryExposureDevice());

  // Nothing is left to end: no second removal, no second completion.
  EXPECT_EQ(VSSSHARE_E_NOT_STARTED, library.End());
  EXPECT_EQ(calls, Definitions().size());
  EXPECT_EQ(Concat(StartConversation(), failure.Conversation), FakeVss_LogLines());
}

INSTANTIATE_TEST_SUITE_P(EndSteps, EndFailures, testing::ValuesIn(AllEndFailures()),
                         [](const testing::TestParamInfo<EndFailure> &info) { return info.param.Name; });

// Someone removed the owner's "0:" and defined one of their own: the end
// takes back only its own definition, and says it could not.
TEST_F(SingleProcessTest, EndLeavesADefinitionItDidNotMake) {
  PathBuffer path;
  ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"0:", NULL));
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"0:", L"\\Device\\SomebodyElses"));
  EXPECT_EQ(VSSSHARE_E_DEVICE_FAILED, library.End());
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(L"\\Device\\SomebodyElses", QueryExposureDevice());
  EXPECT_EQ(1u, Definitions().size()) << "nothing removed";
  ExpectNothingAlive();
  ExpectStatus(0, 0);
}

}  // namespace
