// What a process leaves when it unloads the library (FreeLibrary) or exits
// with it loaded: the library's detach gives back every share it can, and
// an owner that others still use keeps its copy for them.
#include "sharing_fixture.h"

namespace sharing {
namespace {

using vsstest::HostProcess;

enum class Leaving { Unload, Exit };

void Leave(HostProcess &host, Leaving how) {
  if (how == Leaving::Unload) {
    EXPECT_EQ("ok", host.Call("unload"));
  } else {
    host.Send("exit 0");
    EXPECT_EQ(0u, host.WaitExit());
  }
}

// Handles and views the library took and has not given back, from a host's
// "balance" reply.
std::string HandlesAndViews(HostProcess &host) {
  std::string balance = host.Call("balance");
  size_t second = balance.find(' ', balance.find(' ') + 1);
  return balance.substr(0, second);
}

class LeavingTest : public SharingTest, public testing::WithParamInterface<Leaving> {};

TEST_P(LeavingTest, JoinedProcessGivesItsShareBackAndLeavesTheCopyAlone) {
  HostProcess &owner = Host("1");
  HostProcess &joined = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joined.Call("start C"));

  Leave(joined, GetParam());
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(kFirstCopy, Device());
  FakeVssCounters counters = Counters();
  EXPECT_EQ(1, counters.SnapshotsLive);
  EXPECT_EQ(1, counters.ComponentsLive);
  EXPECT_EQ(0, counters.BackupCompleteCalls);
  EXPECT_TRUE(LogOf(joined.Pid()).empty());
  EXPECT_EQ("0", owner.Call("end")) << "the owner is alone now";
  EXPECT_EQ("0 -", Record(true));
}

TEST_P(LeavingTest, SoleOwnerRemovesTheDeviceCompletesAndReleasesTheCopy) {
  Host("1");  // keeps the record readable after the owner is gone
  HostProcess &owner = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  FakeVss_ClearLog();

  Leave(owner, GetParam());
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("", Device());
  const std::vector<std::string> completion = {
      "C1.BackupComplete -> A4", "A4.Wait -> 0x00000000", "A4.QueryStatus -> 0x0004230A",
      "A4.Release -> 0", "C1.Release -> 0"};
  EXPECT_EQ(completion, LogOf(owner.Pid()));
  FakeVssCounters counters = Counters();
  EXPECT_EQ(0, counters.SnapshotsLive);
  EXPECT_EQ(0, counters.ComponentsLive);
  EXPECT_EQ(0, counters.AsyncLive);
  if (GetParam() == Leaving::Unload) {
    // handles, views, heap blocks, COM initialisations, unknown releases
    EXPECT_EQ("0 0 0 0 0", owner.Call("balance"));
  }
}

// The owner's end is refused while others use the copy, so its detach keeps
// the copy (and "0:") for them, and its share stays counted. A process that
// only unloaded goes on holding the copy (and proving itself alive) until it
// ends: later starts of the volume join it. Once the process has ended, the
// next start finds it dead: the copy is gone, and with nobody left to use it
// the record goes back to idle, the dead owner's "0:" is removed and a new
// copy is made. (A joined end does not look: only starts and owners' ends do.)
TEST_P(LeavingTest, OwnerWithOtherUsersKeepsItsCopyUntilItsProcessEnds) {
  HostProcess &owner = Host("1");
  HostProcess &joined = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joined.Call("start C"));
  FakeVss_ClearLog();

  if (GetParam() == Leaving::Unload) {
    EXPECT_EQ("ok", owner.Call("unload"));
    // Its proof of life stays open, for the share still counted for it, and
    // the use of the copy it still holds.
    EXPECT_EQ("2 0", HandlesAndViews(owner)) << "the coordination objects are closed all the same";
  } else {
    Leave(owner, GetParam());
  }
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ(kFirstCopy, Device());
  FakeVssCounters counters = Counters();
  EXPECT_EQ(1, counters.SnapshotsLive);
  EXPECT_EQ(1, counters.ComponentsLive);
  EXPECT_EQ(0, counters.BackupCompleteCalls);
  EXPECT_TRUE(FakeVss_LogLines().empty()) << "the end was refused before the service was asked";

  EXPECT_EQ("0", joined.Call("end"));
  EXPECT_EQ("1 C", Record(true)) << "the departed owner is still counted";
  HostProcess &later = Host("1");
  if (GetParam() == Leaving::Unload) {
    EXPECT_EQ(kStarted, later.Call("start C"));
    EXPECT_EQ("2 C", Record(true));
    EXPECT_EQ(1, Counters().ComponentsCreated) << "joined the copy the owner's process still holds";
    EXPECT_EQ(Refused(-2), later.Call("start D"));
    EXPECT_EQ("0", later.Call("end"));
    EXPECT_EQ("1 C", Record(true));
    Leave(owner, Leaving::Exit);
  }

  EXPECT_EQ(kStarted, later.Call("start C"));
  EXPECT_EQ(2, Counters().ComponentsCreated) << "the departed owner's copy is gone: a new one";
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(kSecondCopy, Device()) << "the departed owner's definition was removed";
  EXPECT_EQ("0", later.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("", Device());
}

INSTANTIATE_TEST_SUITE_P(Ways, LeavingTest, testing::Values(Leaving::Unload, Leaving::Exit),
                         [](const testing::TestParamInfo<Leaving> &info) {
                           return info.param == Leaving::Unload ? "Unload" : "Exit";
                         });

// A process that loads the library and starts nothing sets COM up and tears
// it down again, closing what VSS_Init opened; the service never hears of it.
struct QuietCase {
  const char *Name;
  const char *Mode;  // null: no VSS_Init
  Leaving How;
};

class QuietProcessTest : public SharingTest, public testing::WithParamInterface<QuietCase> {};

TEST_P(QuietProcessTest, OnlyTearsDownWhatItSetUp) {
  const QuietCase &c = GetParam();
  HostProcess &host = Host(c.Mode);
  Leave(host, c.How);
  EXPECT_TRUE(FakeVss_LogLines().empty());
  if (c.How == Leaving::Unload) {
    EXPECT_EQ("1", host.Call("calls CoUninitialize"));
    EXPECT_EQ("0", host.Call("calls DefineDosDeviceW"));
    EXPECT_EQ("0", host.Call("calls WaitForSingleObject"));
    // The record and the holder entries beside it.
    EXPECT_EQ(c.Mode != NULL ? "2" : "0", host.Call("calls UnmapViewOfFile"));
    EXPECT_EQ("0 0 0 0 0", host.Call("balance"));
  }
}

const QuietCase kQuietCases[] = {
    {"NothingCalledUnload", NULL, Leaving::Unload},
    {"NothingCalledExit", NULL, Leaving::Exit},
    {"InitOnlyUnload", "1", Leaving::Unload},
    {"InitOnlyExit", "1", Leaving::Exit},
};

INSTANTIATE_TEST_SUITE_P(Cases, QuietProcessTest, testing::ValuesIn(kQuietCases),
                         [](const testing::TestParamInfo<QuietCase> &info) { return info.param.Name; });

}  // namespace
}  // namespace sharing
