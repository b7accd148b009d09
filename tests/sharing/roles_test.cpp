// Owner and joined processes: counting in and out of the shared record, the
// refusal of another volume, processes that start the same volume twice, the
// lock (its failure and a holder that dies), and an end that finds nothing
// counted.
#include "sharing_fixture.h"

#include <string.h>

#include "logon_sessions.h"

namespace sharing {
namespace {

using vsstest::HostProcess;

// Guards a wait for the stand-in's blocked signal against a hang only.
const unsigned long kBlockWaitMs = 30000;

class RolesTest : public SharingTest {};

TEST_F(RolesTest, OwnerAndJoinedCountOneTwoOneZeroAroundOneCopy) {
  HostProcess &owner = Host("1");
  HostProcess &joiner = Host("1");
  HostProcess &watcher = Host("1");  // never starts: its status is the record

  EXPECT_EQ(kStarted, owner.Call("start C"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ("C 1", Status(watcher));
  EXPECT_EQ(kFirstCopy, Device());

  EXPECT_EQ(kStarted, joiner.Call("start c"));
  EXPECT_EQ("0", joiner.Call("calls DefineDosDeviceW")) << "the joined one defines nothing";
  EXPECT_EQ("C 2", Status(watcher));
  EXPECT_EQ("C 2", Status(joiner));

  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ("C 2", Status(watcher)) << "a refused end changes nothing";
  EXPECT_EQ(kFirstCopy, Device());

  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("C 1", Status(watcher)) << "the letter still names the volume in use";
  EXPECT_EQ(kFirstCopy, Device());
  EXPECT_EQ(1, Counters().SnapshotsLive);
  EXPECT_EQ("-4", joiner.Call("end"));

  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("- 0", Status(watcher));
  EXPECT_EQ("", Device());

  FakeVssCounters counters = Counters();
  EXPECT_EQ(1, counters.ComponentsCreated) << "one requester across all processes";
  EXPECT_EQ(1, counters.SnapshotsMade);
  EXPECT_EQ(0, counters.SnapshotsLive);
  EXPECT_EQ(0, counters.ComponentsLive);
  EXPECT_EQ(1, counters.BackupCompleteCalls);
  EXPECT_TRUE(LogOf(joiner.Pid()).empty()) << "the joined one never talks to the service";
  EXPECT_TRUE(LogOf(watcher.Pid()).empty());
}

TEST_F(RolesTest, AnotherVolumeIsRefusedAndNothingChanges) {
  HostProcess &owner = Host("1");
  HostProcess &other = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  FakeVss_ClearLog();

  EXPECT_EQ(Refused(-2), other.Call("start D"));
  EXPECT_EQ(Refused(-2), other.Call("start d"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(kFirstCopy, Device());
  EXPECT_TRUE(FakeVss_LogLines().empty()) << "the service is not asked";
  EXPECT_EQ("0", other.Call("calls DefineDosDeviceW"));
  EXPECT_EQ("-4", other.Call("end")) << "a refused start holds nothing";
  EXPECT_EQ("0", owner.Call("end")) << "still the only user";
  EXPECT_EQ("0 -", Record(true));
}

// A process that starts a volume twice gives one share back per end, and all
// of them at unload or exit: whether its first start made the copy (it then
// holds it as owner again once its second share is back) or joined it.
enum class Release { Ends, Unload, Exit };

struct TwiceCase {
  const char *Name;
  bool OwnerTwice;  // the owner starts twice; otherwise a joined process does
  Release How;
};

class StartedTwiceTest : public SharingTest, public testing::WithParamInterface<TwiceCase> {};

TEST_P(StartedTwiceTest, GivesBothSharesBack) {
  const TwiceCase &c = GetParam();
  HostProcess &owner = Host("1");
  Host("1");  // keeps the record alive when the others are gone
  ASSERT_EQ(kStarted, owner.Call("start C"));
  HostProcess *twice = &owner;
  if (!c.OwnerTwice) {
    twice = &Host("1");
    ASSERT_EQ(kStarted, twice->Call("start C"));
  }
  ASSERT_EQ(kStarted, twice->Call("start c"));
  EXPECT_EQ(c.OwnerTwice ? "2 C" : "3 C", Record(true));
  // The owner's first start defined "0:"; nothing since.
  EXPECT_EQ(c.OwnerTwice ? "1" : "0", twice->Call("calls DefineDosDeviceW"));
  EXPECT_EQ(1, Counters().ComponentsCreated) << "the second start joins";

  switch (c.How) {
    case Release::Ends:
      EXPECT_EQ("0", twice->Call("end")) << "the process holds a joined share: never refused";
      EXPECT_EQ(c.OwnerTwice ? "1 C" : "2 C", Record(true));
      EXPECT_EQ(kFirstCopy, Device());
      EXPECT_EQ(1, Counters().SnapshotsLive);
      if (c.OwnerTwice) {
        // Owner again: with another user it refuses to end.
        HostProcess &joiner = Host("1");
        EXPECT_EQ(kStarted, joiner.Call("start C"));
        EXPECT_EQ("-5", owner.Call("end"));
        EXPECT_EQ("2 C", Record(true));
        EXPECT_EQ("0", joiner.Call("end"));
      }
      EXPECT_EQ("0", twice->Call("end"));
      EXPECT_EQ("-4", twice->Call("end")) << "nothing left to give back";
      break;
    case Release::Unload:
      EXPECT_EQ("ok", twice->Call("unload"));
      break;
    case Release::Exit:
      twice->Send("exit 0");
      EXPECT_EQ(0u, twice->WaitExit());
      break;
  }

  FakeVssCounters counters = Counters();
  if (c.OwnerTwice) {
    EXPECT_EQ("0 -", Record(true));
    EXPECT_EQ("", Device());
    EXPECT_EQ(0, counters.SnapshotsLive);
    EXPECT_EQ(0, counters.ComponentsLive);
    EXPECT_EQ(1, counters.BackupCompleteCalls);
  } else {
    EXPECT_EQ("1 C", Record(true)) << "the owner's share stays";
    EXPECT_EQ(kFirstCopy, Device());
    EXPECT_EQ(1, counters.SnapshotsLive);
    EXPECT_EQ(0, counters.BackupCompleteCalls);
    EXPECT_EQ("0", owner.Call("end"));
    EXPECT_EQ("0 -", Record(true));
  }
}

const TwiceCase kTwiceCases[] = {
    {"OwnerByTwoEnds", true, Release::Ends},    {"OwnerByUnload", true, Release::Unload},
    {"OwnerByExit", true, Release::Exit},       {"JoinedByTwoEnds", false, Release::Ends},
    {"JoinedByUnload", false, Release::Unload}, {"JoinedByExit", false, Release::Exit},
};

INSTANTIATE_TEST_SUITE_P(Cases, StartedTwiceTest, testing::ValuesIn(kTwiceCases),
                         [](const testing::TestParamInfo<TwiceCase> &info) { return info.param.Name; });

// An owner's "0:" removed by an operator, and then perhaps another one
// defined in its place: the owner's next start shares its copy only with
// that copy under "0:" (defined again where nothing is left), and is
// refused over what it cannot define over, which stays.
struct OperatorCase {
  const char *Name;
  bool Covered;  // the operator defines a "0:" of its own in its place
};

class OwnersZeroTakenTest : public SharingTest, public testing::WithParamInterface<OperatorCase> {};

TEST_P(OwnersZeroTakenTest, TheNextStartHasItsCopyUnderZeroOrIsRefused) {
  const OperatorCase &c = GetParam();
  const std::wstring foreign = L"\\Device\\OperatorsOwn";
  HostProcess &owner = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(0u, vsstest::RemoveExposureMapping(1, std::wstring(kFirstCopy, kFirstCopy + strlen(kFirstCopy))));
  if (c.Covered) {
    ASSERT_EQ(0u, vsstest::PushExposureMapping(1, foreign));
    EXPECT_EQ(Refused(-106), owner.Call("start C"));
    EXPECT_EQ("0x000000B7", owner.Call("error"));  // ERROR_ALREADY_EXISTS
    EXPECT_EQ("\\Device\\OperatorsOwn", DeviceIn("1"));
    EXPECT_EQ("1 C", Record(true)) << "nothing counted";
    // Its last end finds no "0:" of its own to remove, and says so.
    EXPECT_EQ("-106", owner.Call("end"));
    EXPECT_EQ("\\Device\\OperatorsOwn", DeviceIn("1"));
    ASSERT_EQ(0u, vsstest::RemoveExposureMapping(1, foreign));
  } else {
    EXPECT_EQ(kStarted, owner.Call("start C"));
    EXPECT_EQ(kFirstCopy, DeviceIn("1"));
    EXPECT_EQ("2 C", Record(true));
    EXPECT_EQ(1, Counters().SnapshotsMade);
    EXPECT_EQ("0", owner.Call("end"));
    EXPECT_EQ("0", owner.Call("end"));
    EXPECT_EQ("", DeviceIn("1"));
  }
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

const OperatorCase kOperatorCases[] = {{"Removed", false}, {"RemovedAndCovered", true}};

INSTANTIATE_TEST_SUITE_P(Cases, OwnersZeroTakenTest, testing::ValuesIn(kOperatorCases),
                         [](const testing::TestParamInfo<OperatorCase> &info) { return info.param.Name; });

// A failed wait on the mutex (injected in the hosts) refuses the start and
// the end of every role, and none of them changes anything.
TEST_F(RolesTest, FailedLockWaitRefusesStartAndEndAndChangesNothing) {
  const std::string failWaits = "fault WaitForSingleObject 1 1 6";  // ERROR_INVALID_HANDLE
  HostProcess &owner = Host("1");
  HostProcess &joined = Host("1");
  HostProcess &fresh = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joined.Call("start C"));
  FakeVss_ClearLog();

  ASSERT_EQ("ok", joined.Call(failWaits));
  EXPECT_EQ(Refused(-103), joined.Call("start C"));
  EXPECT_EQ("-103", joined.Call("end"));
  ASSERT_EQ("ok", fresh.Call(failWaits));
  EXPECT_EQ(Refused(-103), fresh.Call("start C"));
  EXPECT_EQ(Refused(-103), fresh.Call("start D"));
  EXPECT_EQ("-103", fresh.Call("end"));
  ASSERT_EQ("ok", owner.Call(failWaits));
  EXPECT_EQ("-103", owner.Call("end"));

  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ(kFirstCopy, Device());
  EXPECT_TRUE(FakeVss_LogLines().empty());
  // Released once for the start each made before the faults, never for a
  // wait that failed.
  EXPECT_EQ("1", owner.Call("calls ReleaseMutex"));
  EXPECT_EQ("1", joined.Call("calls ReleaseMutex"));
  EXPECT_EQ("0", fresh.Call("calls ReleaseMutex"));

  for (HostProcess *host : {&owner, &joined, &fresh}) ASSERT_EQ("ok", host->Call("clear-faults"));
  EXPECT_EQ("-4", fresh.Call("end")) << "its refused start counted nothing";
  EXPECT_EQ("-5", owner.Call("end")) << "the joined share is still counted";
  EXPECT_EQ("0", joined.Call("end"));
  EXPECT_EQ("-4", joined.Call("end")) << "it held exactly one share";
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ(1, Counters().BackupCompleteCalls);
}

// A host killed inside VSS_Start, holding the mutex (the stand-in holds its
// snapshot step), leaves the mutex abandoned. The next process takes it as
// acquired and, since the dead start never counted itself in, becomes owner.
TEST_F(RolesTest, HolderKilledInsideStartDoesNotBlockTheNextProcess) {
  HostProcess &dying = Host("1");
  HostProcess &next = Host("1");
  ASSERT_EQ(0, FakeVss_SetFault(FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_BLOCK, 0, FAKEVSS_ONCE));
  dying.Send("start C");
  ASSERT_EQ(1, FakeVss_WaitBlocked(kBlockWaitMs));
  next.Send("start C");  // waits for the mutex, or finds it abandoned
  dying.Kill();
  EXPECT_EQ(9u, dying.WaitExit());
  FakeVss_Unblock();  // nothing is held any more; a pending unblock goes at reset

  EXPECT_EQ(kStarted, next.ReadLine());
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(kFirstCopy, Device()) << "the dead start made no copy";
  EXPECT_EQ(1, Counters().SnapshotsMade);
  EXPECT_EQ("0", next.Call("end")) << "owner and only user";
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("", Device());
}

// An owner that started before it had a record, then made one by a late
// VSS_Init: the new record counts nobody, and the end leaves its count at 0
// instead of wrapping it.
TEST_F(RolesTest, OwnerEndFindingTheCountAtZeroLeavesItAtZero) {
  HostProcess &host = Host(NULL);
  ASSERT_EQ(kStarted, host.Call("start C"));
  EXPECT_EQ("C 1", Status(host)) << "without a record: its own letter";
  EXPECT_EQ("absent", Record(true));
  ASSERT_EQ("0", host.Call("init 1"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("- 0", Status(host));

  EXPECT_EQ("0", host.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("", Device());
  EXPECT_EQ(1, Counters().BackupCompleteCalls);
  EXPECT_EQ(0, Counters().SnapshotsLive);
  EXPECT_EQ("-4", host.Call("end"));
}

// A joined process that switches records by a late VSS_Init under other
// names gives its share back to the record that counted it, not to the new
// one, whose count stays at 0; the owner can then end.
TEST_F(RolesTest, JoinedEndAfterAnInitUnderOtherNamesGivesBackWhereItWasCounted) {
  HostProcess &owner = Host("0");
  HostProcess &joined = Host("0");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joined.Call("start C"));
  ASSERT_EQ("0", joined.Call("init 1"));
  EXPECT_EQ("0 -", Record(true));

  EXPECT_EQ("0", joined.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("-4", joined.Call("end"));
  EXPECT_EQ("1 C", Record(false));
  EXPECT_EQ(kFirstCopy, Device());
  EXPECT_EQ(1, Counters().SnapshotsLive);
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(false));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

}  // namespace
}  // namespace sharing
