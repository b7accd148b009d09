// A share is given back where it was counted: one taken before the process
// had a record is its own, and giving it back changes no record.
#include "sharing_fixture.h"

#include "holder_view.h"

namespace sharing {
namespace {

using recovery::HoldersText;
using vsstest::HostProcess;

const char kCopyLostCause[] = "0x0000042B";  // ERROR_PROCESS_ABORTED

void RemoveDeviceAsAnOperatorWould() { ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"0:", NULL)); }

class CountedSharesTest : public SharingTest {
 protected:
  // A owns the copy of C in use. An operator removes "0:"; P, with no
  // record yet, makes a copy of its own, then calls VSS_Init and ends it.
  // P's end must leave A's record alone: it says A's copy is in use.
  void OwnCopyEndedAfterInit(HostProcess &a, HostProcess &p) {
    ASSERT_EQ(kStarted, a.Call("start C"));
    RemoveDeviceAsAnOperatorWould();
    ASSERT_EQ(kStarted, p.Call("start C"));
    ASSERT_EQ(kSecondCopy, Device());
    ASSERT_EQ("0", p.Call("init 1"));
    EXPECT_EQ("0", p.Call("end"));
    EXPECT_EQ("1 C", Record(true));
    EXPECT_EQ(Pid(a) + ":1:made", HoldersText(true));
    EXPECT_EQ("", Device()) << "P takes back only its own definition";
    FakeVssCounters counters = Counters();
    EXPECT_EQ(1, counters.SnapshotsLive) << "A's copy lives on";
    EXPECT_EQ(2, counters.ComponentsCreated);
  }
};

TEST_F(CountedSharesTest, OwnCopyMadeBeforeInitLeavesTheRecordAlone) {
  HostProcess &a = Host("1");
  HostProcess &p = Host(NULL);
  OwnCopyEndedAfterInit(a, p);

  // The next start joins A's copy, the only one in use, and reaches it
  // through a "0:" of its own, since the operator's removal left none.
  HostProcess &b = Host("1");
  EXPECT_EQ(kStarted, b.Call("start C"));
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ(Pid(a) + ":1:made " + Pid(b) + ":1", HoldersText(true));
  EXPECT_EQ(kFirstCopy, Device());
  EXPECT_EQ(2, Counters().ComponentsCreated) << "no second copy over A's";
  EXPECT_EQ("-5", a.Call("end"));
  EXPECT_EQ("0", b.Call("end"));
  EXPECT_EQ(kFirstCopy, Device()) << "B's definition lasts as long as the copy it names";
  EXPECT_EQ("0", a.Call("end")) << "the mapping of A's copy goes with it";
  EXPECT_EQ("", Device());
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("none", HoldersText(true));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

// With A killed after P's end, the record still tells the truth: A's copy
// is lost while B, who joined it, still uses it.
TEST_F(CountedSharesTest, OwnerKilledAfterwardsLosesItsCopyForItsJoiner) {
  HostProcess &a = Host("1");
  HostProcess &p = Host(NULL);
  OwnCopyEndedAfterInit(a, p);
  HostProcess &b = Host("1");
  ASSERT_EQ(kStarted, b.Call("start C"));
  Kill(a);

  HostProcess &q = Host("1");
  EXPECT_EQ(Refused(-107), q.Call("start C"));
  EXPECT_EQ(kCopyLostCause, q.Call("error"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ("-107", b.Call("end"));
  EXPECT_EQ("", Device());
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ(kStarted, q.Call("start C"));
  EXPECT_EQ("0", q.Call("end"));
  EXPECT_EQ("none", HoldersText(true));
}

// An owner without a holder entry, as an older build is, leaves no device
// path to check: a join is made unchecked. P's shares are given back latest
// first: the share counted in A's record, then the one of its own copy,
// which ends that copy without touching A's record.
TEST_F(CountedSharesTest, LatestShareGoesFirstWhereItWasCounted) {
  HostProcess &a = Host(NULL);
  ASSERT_EQ("ok", a.Call("fault CreateFileMappingA 2 0 8"));  // the holder table
  ASSERT_EQ("0", a.Call("init 1"));
  ASSERT_EQ(kStarted, a.Call("start C"));
  ASSERT_EQ("absent", HoldersText(true));
  RemoveDeviceAsAnOperatorWould();

  HostProcess &p = Host(NULL);
  ASSERT_EQ(kStarted, p.Call("start C"));
  ASSERT_EQ("0", p.Call("init 1"));
  ASSERT_EQ(kStarted, p.Call("start C"));
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ(Pid(p) + ":1", HoldersText(true));

  EXPECT_EQ("0", p.Call("end"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(kSecondCopy, Device()) << "P still owns its own copy";
  EXPECT_EQ("0", p.Call("end"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ("", Device());
  EXPECT_EQ("-4", p.Call("end"));
  EXPECT_EQ(1, Counters().SnapshotsLive);
  EXPECT_EQ("-106", a.Call("end")) << "the operator took A's \"0:\"";
  EXPECT_EQ("0 -", Record(true));
}

}  // namespace
}  // namespace sharing
