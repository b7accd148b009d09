// Processes killed (TerminateProcess: no detach, nothing of the library
// runs) while they hold shares of a shadow copy, and how the next start or
// end of a live process repairs what they left: a dead joiner's shares are
// taken back; a dead owner's copy is gone with it (the stand-in, like the
// service, cannot end it, so it stays counted live there), so the record
// goes back to idle and "0:" is removed, or, while others still use the
// copy, every start and each of their ends says the copy is lost (-107).
// Counts that no holder entry explains (an older build's) are never taken.
#include "sharing_fixture.h"

#include "holder_view.h"

namespace sharing {
namespace {

using recovery::HoldersText;
using vsstest::HostProcess;

const char kCopyLost[] = "-107";
const wchar_t kExposureName[] = L"0:";
const char kCopyLostCause[] = "0x0000042B";  // ERROR_PROCESS_ABORTED

class RecoveryTest : public SharingTest {};

// Calls of `function` on "0:" itself.
std::vector<vsstest::CallRecord> ExposureDeviceCalls(const char *function) {
  std::vector<vsstest::CallRecord> calls;
  for (const vsstest::CallRecord &r : vsstest::Records(function))
    if (r.DeviceName == kExposureName) calls.push_back(r);
  return calls;
}

TEST_F(RecoveryTest, KilledJoinerNoLongerHoldsBackTheOwnersEnd) {
  HostProcess &owner = Host("1");
  HostProcess &joiner = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));  // two shares, one entry
  EXPECT_EQ(Pid(owner) + ":1:made " + Pid(joiner) + ":2", HoldersText(true));
  Kill(joiner);
  EXPECT_EQ("3 C", Record(true)) << "nothing repairs before someone needs it";

  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("", Device());
  EXPECT_EQ("none", HoldersText(true));
  FakeVssCounters counters = Counters();
  EXPECT_EQ(0, counters.SnapshotsLive);
  EXPECT_EQ(1, counters.BackupCompleteCalls);
}

// With no user left, a dead owner's copy is simply gone: the next start, of
// the same volume or another, finds the record idle after the repair, "0:"
// freed of the dead definition, and makes a copy of its own.
class KilledLoneOwner : public RecoveryTest, public testing::WithParamInterface<char> {};

TEST_P(KilledLoneOwner, NextStartMakesANewCopy) {
  const char volume = GetParam();
  HostProcess &owner = Host("1");
  HostProcess &next = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  Kill(owner);
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(kFirstCopy, Device()) << "a definition outlives the process that made it";

  EXPECT_EQ(kStarted, next.Call(std::string("start ") + volume));
  EXPECT_EQ(std::string("1 ") + volume, Record(true));
  EXPECT_EQ(kSecondCopy, Device());
  EXPECT_EQ(Pid(next) + ":1:made", HoldersText(true));
  EXPECT_EQ(2, Counters().ComponentsCreated);
  EXPECT_EQ("0", next.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("", Device());
  EXPECT_EQ("none", HoldersText(true));
}

INSTANTIATE_TEST_SUITE_P(Volumes, KilledLoneOwner, testing::Values('C', 'D'),
                         [](const testing::TestParamInfo<char> &info) {
                           return info.param == 'C' ? "SameVolume" : "OtherVolume";
                         });

// Live users of a dead owner's copy: no start joins it or makes another over
// it, each user's end gives its share back and says the copy was lost, and
// after the last of them the record is idle and a new copy works.
TEST_F(RecoveryTest, KilledOwnerWithLiveUsersLosesTheCopyForEveryone) {
  HostProcess &owner = Host("1");
  HostProcess &first = Host("1");
  HostProcess &second = Host("1");
  HostProcess &newcomer = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, first.Call("start C"));
  ASSERT_EQ(kStarted, second.Call("start C"));
  Kill(owner);

  for (const char *start : {"start C", "start D"}) {
    EXPECT_EQ(Refused(-107), newcomer.Call(start));
    EXPECT_EQ(kCopyLostCause, newcomer.Call("error"));
  }
  EXPECT_EQ("2 C", Record(true)) << "the dead owner's share is taken out";
  EXPECT_EQ(Pid(owner) + ":0:made:lost " + Pid(first) + ":1 " + Pid(second) + ":1", HoldersText(true));

  EXPECT_EQ(kCopyLost, first.Call("end"));
  EXPECT_EQ(kCopyLostCause, first.Call("error"));
  EXPECT_EQ("-4", first.Call("end")) << "the end was carried out";
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(Refused(-107), newcomer.Call("start C"));
  EXPECT_EQ("", Device()) << "the dead owner's definition names a copy that has ended: taken back";

  EXPECT_EQ(kCopyLost, second.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("none", HoldersText(true));

  EXPECT_EQ(kStarted, newcomer.Call("start D"));
  EXPECT_EQ(kSecondCopy, Device());
  EXPECT_EQ("0", newcomer.Call("end"));
  EXPECT_EQ(1, Counters().BackupCompleteCalls) << "only the new copy was completed";
}

// A lost copy's users that die hold it no longer: a start that would be
// refused with -107 checks them first, and with none alive left it makes
// a new copy.
TEST_F(RecoveryTest, UsersOfALostCopyThatDieHoldItNoLonger) {
  HostProcess &owner = Host("1");
  HostProcess &first = Host("1");
  HostProcess &second = Host("1");
  HostProcess &newcomer = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, first.Call("start C"));
  ASSERT_EQ(kStarted, second.Call("start C"));
  Kill(owner);
  EXPECT_EQ(Refused(-107), newcomer.Call("start C"));
  Kill(first);
  EXPECT_EQ(Refused(-107), newcomer.Call("start D")) << "the second user is alive";
  EXPECT_EQ("1 C", Record(true)) << "the dead user's share is taken out";
  Kill(second);
  EXPECT_EQ(kStarted, newcomer.Call("start D"));
  EXPECT_EQ("1 D", Record(true));
  EXPECT_EQ(kSecondCopy, Device()) << "the dead owner's definition was removed";
  EXPECT_EQ(Pid(newcomer) + ":1:made", HoldersText(true));
  EXPECT_EQ("0", newcomer.Call("end"));
}

// Unloading gives back every share also of a lost copy: each end is carried
// out, though each says the copy was lost.
TEST_F(RecoveryTest, UnloadGivesBackEveryShareOfALostCopy) {
  HostProcess &owner = Host("1");
  HostProcess &user = Host("1");
  HostProcess &newcomer = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, user.Call("start C"));
  ASSERT_EQ(kStarted, user.Call("start C"));
  Kill(owner);
  EXPECT_EQ(Refused(-107), newcomer.Call("start C"));
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ("ok", user.Call("unload"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("", Device());
  EXPECT_EQ("none", HoldersText(true));
}

// The dead owner's "0:" is removed only while it is still the dead owner's:
// by its exact target (Windows keeps other definitions stacked under or over
// it), and only after QueryDosDeviceW shows it, since Wine ignores the
// exact-match flag and would remove whatever is on top. The start looks at
// "0:" before it makes its copy, and again right before the definition.
TEST_F(RecoveryTest, DeadOwnersDeviceIsRemovedExactly) {
  HostProcess &owner = Host("1");
  Host("1");  // keeps the objects after the owner is gone
  ASSERT_EQ(kStarted, owner.Call("start C"));
  Kill(owner);
  vsstest::VssShareLibrary library;
  ASSERT_TRUE(library.Load());
  ASSERT_EQ(0, library.Init(VSSSHARE_MODE_GLOBAL));
  wchar_t path[4];
  ASSERT_EQ(0, library.Start('C', path));
  std::vector<vsstest::CallRecord> queries = ExposureDeviceCalls("QueryDosDeviceW");
  std::vector<vsstest::CallRecord> definitions = ExposureDeviceCalls("DefineDosDeviceW");
  ASSERT_EQ(2u, definitions.size()) << "the removal, then the new copy's definition";
  EXPECT_EQ(static_cast<DWORD>(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH),
            definitions[0].Args[0]);
  EXPECT_EQ(std::wstring(L"\\Device\\HarddiskVolumeShadowCopy1"), definitions[0].Target);
  ASSERT_GE(queries.size(), 2u);
  EXPECT_LT(queries.front().Sequence, definitions[0].Sequence) << "looked at before it was removed";
  EXPECT_LT(definitions[0].Sequence, queries.back().Sequence);
  EXPECT_LT(queries.back().Sequence, definitions[1].Sequence) << "looked at again right before the definition";
  EXPECT_EQ(kSecondCopy, Device());
  EXPECT_EQ(0, library.End());
  EXPECT_TRUE(library.Unload());
}

// Another definition of "0:" made since the owner died is not the dead
// owner's: it stays, and the new copy cannot be exposed over it (Wine
// refuses a second definition; Windows would stack the new one on top).
TEST_F(RecoveryTest, OtherDefinitionOfTheDeviceIsLeftAlone) {
  HostProcess &owner = Host("1");
  HostProcess &next = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  Kill(owner);
  ASSERT_TRUE(vsstest::RemoveStrayExposureDevice());
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"0:", L"\\Device\\SomebodyElses"));
  EXPECT_EQ(Refused(-106), next.Call("start C"));
  EXPECT_EQ("\\Device\\SomebodyElses", Device());
  EXPECT_EQ("0 -", Record(true)) << "repaired to idle; refused before a copy is made, so nothing written";
  EXPECT_EQ(1, Counters().SnapshotsMade);
  EXPECT_EQ("none", HoldersText(true));
}

// The objects go with the last process that has them open, and with them
// every entry: what tells the next start that the "0:" in its way is a dead
// owner's is the kernel itself, which no longer has the copy's device. A
// "0:" whose copy still lives, or whose device cannot be proven gone
// (access denied is no proof), stays, and the start is refused.
struct DeviceCase {
  const char *Name;
  bool MakerKilled;
  const char *Fault;  // armed in the starter before its start, or null
  const char *Expected;
  const char *Cause;  // after a refusal
};

class DeviceInTheWay : public RecoveryTest, public testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceInTheWay, IsTakenBackOnlyWhenItsCopyHasEnded) {
  const DeviceCase &c = GetParam();
  std::unique_ptr<HostProcess> maker(new HostProcess());
  ASSERT_EQ("ok", maker->Call("load"));
  ASSERT_EQ("0", maker->Call(c.MakerKilled ? "init 1" : "init 0"));  // alive: other objects
  ASSERT_EQ(kStarted, maker->Call("start C"));
  if (c.MakerKilled) {
    maker->Kill();
    ASSERT_TRUE(NamedObjectsGone()) << "nothing of the dead owner is left but its \"0:\"";
  }
  ASSERT_EQ(kFirstCopy, Device());

  HostProcess &next = Host(NULL);
  if (c.Fault != NULL) {
    ASSERT_EQ("ok", next.Call(c.Fault));
  }
  ASSERT_EQ("0", next.Call("init 1"));
  EXPECT_EQ(c.Expected, next.Call("start C"));
  bool taken = std::string(c.Expected) == kStarted;
  if (!taken) {
    EXPECT_EQ(c.Cause, next.Call("error"));
  }
  EXPECT_EQ(taken ? kSecondCopy : kFirstCopy, Device());
  if (taken) {
    EXPECT_EQ("0", next.Call("end"));
  }
  EXPECT_EQ(taken ? "" : kFirstCopy, Device()) << "a \"0:\" not proven dead stays";
}

// 2404 is VSSSHARE_CAUSE_COPY_STILL_EXISTS, 183 VSSSHARE_CAUSE_DEVICE_IN_USE;
// 5 is access denied.
INSTANTIATE_TEST_SUITE_P(
    Devices, DeviceInTheWay,
    testing::Values(DeviceCase{"MakerKilled", true, NULL, kStarted, NULL},
                    DeviceCase{"MakerKilledProofUnreadable", true, "fault OpenEventA 1 1 5", kStarted, NULL},
                    DeviceCase{"MakerAlive", false, NULL, "-106 -", "0x00000964"},
                    DeviceCase{"DeviceUnprovable", true, "fault CreateFileW 1 1 5", "-106 -", "0x000000B7"}),
    [](const testing::TestParamInfo<DeviceCase> &info) { return std::string(info.param.Name); });

// A count that no entry explains and no use of the copy proves (an older
// build's process counts itself in so, and anyone may write the count)
// keeps no copy: the owner's end asks the kernel who uses its copy, and the
// end of a copy that nobody uses leaves the record idle. Nor does such a
// count keep a dead owner's lost copy: with nobody using it, the next start
// makes a copy of its own.
TEST_F(RecoveryTest, CountsThatNoUseProvesKeepNoCopy) {
  HostProcess &owner = Host("1");
  HostProcess &joiner = Host("1");
  HostProcess &newcomer = Host("1");  // keeps the objects
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_TRUE(vsstest::WriteSharedRecord(true, 5, 'C'));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  Kill(joiner);
  EXPECT_EQ("0", owner.Call("end")) << "nobody else uses the copy";
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("none", HoldersText(true));
  EXPECT_EQ(0, Counters().SnapshotsLive);

  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_TRUE(vsstest::WriteSharedRecord(true, 3, 'C'));
  Kill(owner);
  EXPECT_EQ(kStarted, newcomer.Call("start C")) << "the dead owner's copy has no user left";
  EXPECT_EQ("\\Device\\HarddiskVolumeShadowCopy3", Device());
  EXPECT_EQ(Pid(newcomer) + ":1:made", HoldersText(true));
  EXPECT_EQ("0", newcomer.Call("end"));
  EXPECT_EQ("0 -", Record(true));
}

// Unload and exit give back every share and free the entry; what an owner's
// refused end leaves counted stays explained by its entry, with its proof of
// life kept, until its process ends.
TEST_F(RecoveryTest, UnloadAndExitFreeTheEntryOrKeepItForSharesStillCounted) {
  HostProcess &owner = Host("1");
  HostProcess &joiner = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  ASSERT_EQ("ok", joiner.Call("unload"));
  EXPECT_EQ(Pid(owner) + ":1:made", HoldersText(true));
  EXPECT_EQ("0 0 0 0 0", joiner.Call("balance"));
  ASSERT_EQ("ok", joiner.Call("load"));
  ASSERT_EQ("0", joiner.Call("init 1"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));

  ASSERT_EQ("ok", owner.Call("unload"));  // its end is refused: the joiner uses the copy
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ(Pid(owner) + ":1:made " + Pid(joiner) + ":1", HoldersText(true));
  // handles views heap COM unknown: the proof of life and the copy's use,
  // and the request that holds the copy for the joiner.
  EXPECT_EQ("2 0 1 0 0", owner.Call("balance"));
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ(kStarted, joiner.Call("start C")) << "the owner's process still holds its copy";
  EXPECT_EQ(1, Counters().ComponentsCreated);

  owner.Send("exit 0");
  EXPECT_EQ(0u, owner.WaitExit());
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ(kStarted, joiner.Call("start D")) << "its copy ended with its process";
  EXPECT_EQ(kSecondCopy, Device());
  joiner.Send("exit 0");
  EXPECT_EQ(0u, joiner.WaitExit());
  EXPECT_EQ("absent", HoldersText(true));
}

}  // namespace
}  // namespace sharing
