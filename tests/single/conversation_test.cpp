// A successful start and end in a process that works alone: the exact
// conversation with the service, "0:", VSS_Status, and ends that find
// nothing to end.
#include "single_fixture.h"

using namespace single;
using namespace vsstest;

namespace {

typedef SingleProcessTest StartAndEnd;

TEST_F(StartAndEnd, ConversationWithTheServiceInOrder) {
  PathBuffer path;
  ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
  EXPECT_TRUE(path.HoldsExposureDevice());
  // The ids the service handed out come back in the later calls, and the
  // properties it filled are the ones freed: the expected lines say so.
  EXPECT_EQ(StartConversation(), FakeVss_LogLines());

  // While the copy is in use the library holds its requester object, with
  // one reference, and nothing else.
  FakeVssCounters counters = Counters();
  EXPECT_EQ(1, counters.ComponentsLive);
  EXPECT_EQ(1, counters.SnapshotsLive);
  EXPECT_EQ(0, counters.AsyncLive);
  EXPECT_EQ(1, counters.PropertiesFreed);
  EXPECT_EQ(0, counters.BackupCompleteCalls);
  EXPECT_EQ(1, FakeVss_GetRefCount("C1"));

  ASSERT_EQ(VSSSHARE_OK, library.End());
  // Completion is reported before the last Release ends the copy.
  EXPECT_EQ(Concat(StartConversation(), EndConversation()), FakeVss_LogLines());
  EXPECT_EQ(0, FakeVss_GetRefCount("C1"));
  EXPECT_EQ(1, Counters().BackupCompleteCalls);
  ExpectNothingAlive();
}

TEST_F(StartAndEnd, ExposesTheCopyAsZeroColonUntilTheEnd) {
  ExpectStatus(0, 0);
  PathBuffer path;
  ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));

  std::vector<CallRecord> definitions = Definitions();
  ASSERT_EQ(1u, definitions.size());
  EXPECT_EQ(static_cast<DWORD>(DDD_RAW_TARGET_PATH), definitions[0].Args[0]);
  EXPECT_EQ(L"0:", definitions[0].DeviceName);
  // The service's "\\?\GLOBALROOT" prefix is not part of a kernel device path.
  EXPECT_EQ(ShadowDevice(1), definitions[0].Target);
  EXPECT_EQ(ShadowDevice(1), QueryExposureDevice());
  ExpectStatus('C', 1);

  ASSERT_EQ(VSSSHARE_OK, library.End());
  definitions = Definitions();
  ASSERT_EQ(2u, definitions.size());
  EXPECT_EQ(kExactRemoval, definitions[1].Args[0]);
  EXPECT_EQ(L"0:", definitions[1].DeviceName);
  EXPECT_EQ(ShadowDevice(1), definitions[1].Target);
  EXPECT_EQ(L"", QueryExposureDevice());
  ExpectStatus(0, 0);
}

TEST_F(StartAndEnd, StatusSkipsNullPointers) {
  PathBuffer path;
  for (bool started : {false, true}) {
    SCOPED_TRACE(started ? "started" : "not started");
    if (started) {
      ASSERT_EQ(VSSSHARE_OK, library.Start('E', path.Chars));
    }
    char letter = '?';
    int32_t count = -12345;
    EXPECT_EQ(VSSSHARE_OK, library.Status(NULL, NULL));
    EXPECT_EQ(VSSSHARE_OK, library.Status(&letter, NULL));
    EXPECT_EQ(started ? 'E' : 0, letter);
    EXPECT_EQ(-12345, count);
    letter = '?';
    EXPECT_EQ(VSSSHARE_OK, library.Status(NULL, &count));
    EXPECT_EQ(started ? 1 : 0, count);
    EXPECT_EQ('?', letter);
  }
}

TEST_F(StartAndEnd, EndWithNothingStartedIsRefusedAndDoesNothing) {
  EXPECT_EQ(VSSSHARE_E_NOT_STARTED, library.End());
  EXPECT_TRUE(FakeVss_LogLines().empty());
  EXPECT_EQ(0, CallCount("DefineDosDeviceW"));
  ExpectStatus(0, 0);
}

// After a full cycle the process is back where it began: a further end is
// refused, and a new start makes a new copy from scratch.
TEST_F(StartAndEnd, FullCycleLeavesNothingToEnd) {
  PathBuffer path;
  ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
  ASSERT_EQ(VSSSHARE_OK, library.End());
  std::vector<std::string> afterCycle = FakeVss_LogLines();
  EXPECT_EQ(VSSSHARE_E_NOT_STARTED, library.End());
  EXPECT_EQ(afterCycle, FakeVss_LogLines()) << "a refused end talks to the service";
  EXPECT_EQ(2, CallCount("DefineDosDeviceW")) << "a refused end touches \"0:\"";
  ExpectStatus(0, 0);

  path.Fill();
  ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
  EXPECT_TRUE(path.HoldsExposureDevice());
  EXPECT_EQ(ShadowDevice(2), QueryExposureDevice());
  ASSERT_EQ(VSSSHARE_OK, library.End());
  EXPECT_EQ(Concat(Concat(afterCycle, StartConversation('C', 2, 5, 2)), EndConversation(2, 8)),
            FakeVss_LogLines());
  ExpectNothingAlive();
}

}  // namespace
