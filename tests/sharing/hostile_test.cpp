// No account can make another process lose its "0:", read a copy it did not
// join, or have a definition removed that a live process or an operator
// made, whatever it writes into the shared sections: every account that
// shares a copy may write the record and the holder table, so this test
// process writes them directly, as a hostile user's process would. What it
// writes may cost service while it stands; what a host observes of its copy
// and of "0:" does not change.
//
// Hosts live in emulated logon sessions (tests/support/logon_sessions.h),
// with XP's lists of mappings of "0:" (tests/support/device_stacks.h).
#include "sharing_fixture.h"

#include <string.h>

#include "holder_view.h"
#include "logon_sessions.h"

namespace sharing {
namespace {

using recovery::Holder;
using recovery::HoldersText;
using recovery::ReadHolders;
using recovery::WriteHolder;
using vsstest::HostProcess;

typedef std::vector<std::string> List;

const char kForeign[] = "\\Device\\OperatorsOwn";
const char kDeviceInUseCause[] = "0x000000B7";  // ERROR_ALREADY_EXISTS
const char kCopyExistsCause[] = "0x00000964";   // VSSSHARE_CAUSE_COPY_STILL_EXISTS
const char kUnverifiedCause[] = "0x000004B0";   // VSSSHARE_CAUSE_COPY_UNVERIFIED
const char kStillInUseCause[] = "0x000000AA";   // ERROR_BUSY
const uint32_t kGlobalSession = 0x3E7;          // the namespace an entry names for LocalSystem's
// A flag that earlier builds wrote for an entry standing for a definition
// of "0:" left behind, which a repair then took back.
const uint32_t kEarlierLeftFlag = 16;

std::wstring Wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }

// The slot of the entry of process `pid`, or of the first free one (pid 0).
int SlotOf(uint32_t pid) {
  std::vector<Holder> table = ReadHolders(true);
  for (size_t slot = 0; slot < table.size(); ++slot)
    if (table[slot].ProcessId == pid) return static_cast<int>(slot);
  return -1;
}

// An entry written by hand into a free slot: the process it names has no
// proof of life there.
void Forge(uint32_t pid, uint32_t shares, uint32_t flags, const std::string &path, uint32_t space) {
  Holder entry = {};
  entry.ProcessId = pid;
  entry.Shares = shares;
  entry.Flags = flags;
  entry.NamespaceLow = space;
  int slot = SlotOf(0);
  ASSERT_GE(slot, 0);
  ASSERT_TRUE(WriteHolder(true, slot, entry, Wide(path)));
}

// A killed host's copy ends with its handles, which Wine closes as the
// process goes; the wait is bounded.
bool GoneSoon(const std::string &path) {
  for (int i = 0; i < 100; ++i) {
    HANDLE device = CreateFileW((L"\\\\?\\GLOBALROOT" + Wide(path)).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                NULL, OPEN_EXISTING, 0, NULL);
    if (device == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) return true;
    if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
    Sleep(50);
  }
  return false;
}

class HostileTest : public SharingTest {};

// 1. An entry flagged as standing for a definition left behind, naming the
//    global "0:" of a LocalSystem owner: the owner's refused end leaves the
//    mapping that its user joiner reads through.
// 2. The same entry naming an operator's global "0:": a service's start is
//    refused over it and leaves it.
TEST_F(HostileTest, EntriesStandingForADefinitionRemoveNothing) {
  HostProcess &owner = HostIn("system");
  HostProcess &user = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, user.Call("start C"));
  Forge(4242, 0, kEarlierLeftFlag, kFirstCopy, kGlobalSession);
  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ(kFirstCopy, user.Call("query"));
  EXPECT_EQ(List({kFirstCopy}), MappingsIn("system"));
  EXPECT_EQ("0", user.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ(List(), MappingsIn("system"));

  ASSERT_EQ(0u, vsstest::PushExposureMapping(vsstest::kSystemSession, Wide(kForeign)));
  Forge(4343, 0, kEarlierLeftFlag, kForeign, kGlobalSession);
  HostProcess &service = HostIn("system");
  EXPECT_EQ(Refused(-106), service.Call("start C"));
  EXPECT_EQ(kDeviceInUseCause, service.Call("error"));
  EXPECT_EQ(List({kForeign}), MappingsIn("system"));
  EXPECT_EQ(1, Counters().SnapshotsMade);
  ASSERT_EQ(0u, vsstest::RemoveExposureMapping(vsstest::kSystemSession, Wide(kForeign)));
}

// 3. A live owner's entry with its process id and its other fields changed
//    and its shares raised: nobody takes it for dead. A service's start joins
//    its copy, its user joiner reads on through the same global "0:", and the
//    owner puts its entry back at its next call.
TEST_F(HostileTest, AnOwnersEntryWrittenOverIsNoProofOfDeath) {
  HostProcess &owner = HostIn("system");
  HostProcess &user = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, user.Call("start C"));
  const int slot = SlotOf(owner.Pid());
  ASSERT_GE(slot, 0);
  Holder forged = ReadHolders(true)[slot];
  forged.ProcessId ^= 1;
  forged.Unused ^= 1;
  forged.Shares = 5;
  ASSERT_TRUE(WriteHolder(true, slot, forged, recovery::HolderDevicePath(true, slot)));

  HostProcess &service = HostIn("system");
  EXPECT_EQ(kStarted, service.Call("start C"));
  EXPECT_EQ(kFirstCopy, service.Call("query"));
  EXPECT_EQ(kFirstCopy, user.Call("query"));
  EXPECT_EQ(List({kFirstCopy}), MappingsIn("system"));
  EXPECT_EQ(1, Counters().SnapshotsMade);
  EXPECT_EQ("3 C", Record(true));

  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ(Pid(owner), std::to_string(ReadHolders(true)[slot].ProcessId)) << "put back by its owner";
  EXPECT_EQ(1u, ReadHolders(true)[slot].Shares);
  EXPECT_EQ("0", service.Call("end"));
  EXPECT_EQ("0", user.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ(List(), MappingsIn("system"));
}

// 5. Entries left by processes that have ended never fill the table for
//    good, whichever logon session they came from: a start that finds no
//    free slot takes back what the dead held, and the owner's end is not
//    held back by them.
TEST_F(HostileTest, EntriesOfTheDeadNeverFillTheTable) {
  HostProcess &owner = HostIn("system");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  // What 63 joiners of session 2 killed one after another leave behind.
  for (int dead = 0; dead < recovery::kHolderSlots - 1; ++dead) Forge(9000 + dead, 1, 0, "", 0x7002);
  ASSERT_TRUE(vsstest::WriteSharedRecord(true, recovery::kHolderSlots, 'C'));

  HostProcess &joiner = HostIn("2");
  EXPECT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ("2 C", Record(true)) << "the dead joiners' shares are taken back";
  EXPECT_EQ(Pid(owner) + ":1:made " + Pid(joiner) + ":1", HoldersText(true));
  Kill(joiner);
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("none", HoldersText(true));
}

// 6. A LocalSystem owner whose joiners use its copy inits under other names
//    and starts again: its copy is not replaced, and its share stays.
TEST_F(HostileTest, ReinitNeverReplacesASharedCopy) {
  HostProcess &owner = HostIn("system");
  HostProcess &user = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, user.Call("start C"));
  ASSERT_EQ("0", owner.Call("init 0"));
  EXPECT_EQ(Refused(-5), owner.Call("start C"));
  EXPECT_EQ(kStillInUseCause, owner.Call("error"));
  EXPECT_EQ(1, Counters().SnapshotsMade) << "nothing was asked of the service";
  EXPECT_EQ(kFirstCopy, user.Call("query"));
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ("0", user.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
}

// 7. No forger is needed for these: a joiner killed after defining "0:" in
//    its session, its entry saying nothing of the namespace, costs the
//    owner's session nothing; and a killed service joiner's global "0:",
//    which users of a third session read through, stays for them while the
//    copy lives.
TEST_F(HostileTest, DeadJoinersDefinitionsTakeNoOneElsesZero) {
  {
    SCOPED_TRACE("namespace unknown");
    HostProcess &owner = HostIn("1");
    HostProcess &joiner = HostIn("2");
    ASSERT_EQ(kStarted, owner.Call("start C"));
    ASSERT_EQ(kStarted, joiner.Call("start C"));
    ASSERT_EQ(kFirstCopy, DeviceIn("2"));
    const int slot = SlotOf(joiner.Pid());
    Kill(joiner);
    Holder entry = ReadHolders(true)[slot];
    entry.NamespaceLow = entry.NamespaceHigh = 0;
    ASSERT_TRUE(WriteHolder(true, slot, entry, Wide(kFirstCopy)));
    HostProcess &reader = HostIn("1");
    ASSERT_EQ(kStarted, reader.Call("start C"));
    EXPECT_EQ("-5", owner.Call("end"));
    EXPECT_EQ(kFirstCopy, reader.Call("query"));
    EXPECT_EQ("0", reader.Call("end"));
    EXPECT_EQ("0", owner.Call("end"));
    EXPECT_EQ("", DeviceIn("1"));
    EndHosts();
  }
  {
    SCOPED_TRACE("a service joiner's global 0:");
    HostProcess &owner = HostIn("2");
    HostProcess &service = HostIn("system");
    ASSERT_EQ(kStarted, owner.Call("start C"));
    ASSERT_EQ(kStarted, service.Call("start C"));
    const std::string copy = service.Call("query");
    Kill(service);
    HostProcess &reader = HostIn("1");
    ASSERT_EQ(kStarted, reader.Call("start C"));
    EXPECT_EQ(copy, reader.Call("query"));
    HostProcess &other = HostIn("system");
    EXPECT_EQ(Refused(-2), other.Call("start D"));
    EXPECT_EQ(copy, reader.Call("query"));
    EXPECT_EQ(List({copy}), MappingsIn("system"));
    EXPECT_EQ("0", reader.Call("end"));
    EXPECT_EQ("0", owner.Call("end"));
  }
}

// 8. A start that "0:" keeps from exposing a copy asks the service for
//    nothing: no writer is frozen for a copy that could not be exposed.
TEST_F(HostileTest, StartRefusedOverZeroAsksTheServiceNothing) {
  struct Case {
    const char *Name;
    const char *Session;
    const char *Cause;
  };
  const Case cases[] = {
      {"foreign", "1", kDeviceInUseCause},
      {"a live copy no process sharing this one holds", "2", kCopyExistsCause},
  };
  ASSERT_EQ(0u, vsstest::PushExposureMapping(1, Wide(kForeign)));
  HostProcess &other = HostIn("2", "0");  // a copy of its own, in session 2
  ASSERT_EQ(kStarted, other.Call("start C"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    HostProcess &starter = HostIn(c.Session);
    const int made = Counters().SnapshotsMade;
    EXPECT_EQ(Refused(-106), starter.Call("start C"));
    EXPECT_EQ(c.Cause, starter.Call("error"));
    EXPECT_EQ(made, Counters().SnapshotsMade);
    EXPECT_EQ(List(), LogOf(starter.Pid())) << "the service was asked";
  }
  EXPECT_EQ("0", other.Call("end"));
  ASSERT_EQ(0u, vsstest::RemoveExposureMapping(1, Wide(kForeign)));
}

// 9. A count lowered to the owner's share alone, also with a live joiner's
//    entry erased, does not make the owner's end take itself for the last
//    user: the joiner's slot is the kernel's to tell.
class LoweredCount : public HostileTest, public testing::WithParamInterface<bool> {};

TEST_P(LoweredCount, TearsNoCopyDown) {
  HostProcess &owner = HostIn("system");
  HostProcess &user = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, user.Call("start C"));
  ASSERT_TRUE(vsstest::WriteSharedRecord(true, 1, 'C'));
  if (GetParam()) {
    ASSERT_TRUE(WriteHolder(true, SlotOf(user.Pid()), Holder()));
  }
  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ(kStillInUseCause, owner.Call("error"));
  EXPECT_EQ(kFirstCopy, user.Call("query"));
  EXPECT_EQ(1, Counters().SnapshotsLive);
  EXPECT_EQ("0", user.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

INSTANTIATE_TEST_SUITE_P(Forgeries, LoweredCount, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "AndTheJoinersEntryErased" : "CountOnly";
                         });

// 10. A count that no entry explains (an older build's, or a forger's) is
//     joined only where "0:" names a live shadow copy of the volume asked
//     for; an older build's copy still joins, its owner having defined "0:".
TEST_F(HostileTest, ACountWithoutEntriesIsNotJoinedBlind) {
  HostProcess &keeper = HostIn("1");  // keeps the objects
  (void)keeper;
  ASSERT_TRUE(vsstest::WriteSharedRecord(true, 1, 'C'));
  HostProcess &joiner = HostIn("1");
  EXPECT_EQ(Refused(-106), joiner.Call("start C"));
  EXPECT_EQ(kUnverifiedCause, joiner.Call("error"));
  ASSERT_EQ(0u, vsstest::PushExposureMapping(1, Wide(kForeign)));
  EXPECT_EQ(Refused(-106), joiner.Call("start C"));
  EXPECT_EQ(kDeviceInUseCause, joiner.Call("error"));
  EXPECT_EQ(kForeign, joiner.Call("query"));
  ASSERT_EQ(0u, vsstest::RemoveExposureMapping(1, Wide(kForeign)));
  HostProcess &otherVolume = HostIn("1", NULL);  // a live copy of D:, with no objects
  ASSERT_EQ(kStarted, otherVolume.Call("start D"));
  EXPECT_EQ(Refused(-106), joiner.Call("start C"));
  EXPECT_EQ(kUnverifiedCause, joiner.Call("error"));
  EXPECT_EQ("1 C", Record(true)) << "nothing counted";
  EXPECT_EQ("0", otherVolume.Call("end"));
  ASSERT_TRUE(vsstest::WriteSharedRecord(true, 0, 0));

  // An older build's owner: no holder entry (the holder table cannot be had).
  HostProcess &older = HostIn("1", NULL);
  ASSERT_EQ("ok", older.Call("fault CreateFileMappingA 2 0 8"));
  ASSERT_EQ("0", older.Call("init 1"));
  ASSERT_EQ(kStarted, older.Call("start C"));
  EXPECT_EQ("none", HoldersText(true));
  EXPECT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", older.Call("end"));
  EXPECT_EQ("0 -", Record(true));
}

// A claim of the copy in use written into a slot that nobody holds, naming
// another live copy of the volume, stands before the owner's: a join that it
// would refuse takes back what nobody holds and decides again, so it costs
// nothing once its writer has let go of the slot.
TEST_F(HostileTest, AClaimNobodyHoldsIsDroppedWhenItStandsInAJoinsWay) {
  HostProcess &other = HostIn("3", NULL);  // another live copy of C:
  ASSERT_EQ(kStarted, other.Call("start C"));
  const std::string otherCopy = other.Call("query");
  // The writer holds slot 0 while the owner takes its slot, then writes its
  // claim there and lets the slot go.
  HANDLE squat = CreateEventA(NULL, TRUE, FALSE, recovery::ProofName(true, 0).c_str());
  ASSERT_NE(nullptr, squat);
  HostProcess &owner = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(1, SlotOf(owner.Pid()));
  Holder claim = {};
  claim.ProcessId = 4444;
  claim.Flags = recovery::kMadeCopy;
  ASSERT_TRUE(WriteHolder(true, 0, claim, Wide(otherCopy)));
  CloseHandle(squat);

  HostProcess &joiner = HostIn("1");
  EXPECT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ(kSecondCopy, joiner.Call("query"));
  EXPECT_EQ(Pid(joiner) + ":1 " + Pid(owner) + ":1:made", HoldersText(true)) << "the joiner in the freed slot";
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0", other.Call("end"));
}

// A count written down to 0 while the owner's joiners use its copy (here one
// of another logon session, reading through a definition of its own) and
// the owner's own "0:" removed by an operator: the owner's next start is a
// share of the copy it made, not a new copy that would end the one they read.
TEST_F(HostileTest, ACountWrittenToZeroDoesNotMakeTheOwnerReplaceItsCopy) {
  HostProcess &owner = HostIn("1");
  HostProcess &joiner = HostIn("2");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  ASSERT_EQ(kFirstCopy, joiner.Call("query"));
  ASSERT_EQ(0u, vsstest::RemoveExposureMapping(1, Wide(kFirstCopy)));  // the operator
  ASSERT_TRUE(vsstest::WriteSharedRecord(true, 0, 'C'));
  EXPECT_EQ(kStarted, owner.Call("start C"));
  EXPECT_EQ(1, Counters().SnapshotsMade);
  EXPECT_EQ(1, Counters().SnapshotsLive);
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("-5", owner.Call("end")) << "the joiner uses the copy";
  EXPECT_EQ(kFirstCopy, DeviceIn("1")) << "the owner's start defines its \"0:\" again";
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("", DeviceIn("1"));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

// Every slot but the owner's filled with claims that nobody holds: a joiner
// still gets a slot, since a slot whose proof of life it can make is
// nobody else's, and a count lowered to the owner's share then tears no
// copy down under it.
TEST_F(HostileTest, ClaimsInEverySlotLeaveNoJoinerWithoutOne) {
  HostProcess &owner = HostIn("system");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  for (int slot = 0; slot < recovery::kHolderSlots; ++slot) {
    if (ReadHolders(true)[slot].ProcessId != 0) continue;
    Holder claim = {};
    claim.ProcessId = 7000 + slot;
    claim.Shares = 1;
    claim.Flags = recovery::kMadeCopy;
    ASSERT_TRUE(WriteHolder(true, slot, claim, Wide(kFirstCopy)));
  }
  HostProcess &joiner = HostIn("1");
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_GE(SlotOf(joiner.Pid()), 0) << "the joiner counted itself in directly";
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  ASSERT_TRUE(vsstest::WriteSharedRecord(true, 1, 'C'));
  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  EXPECT_EQ(1, Counters().SnapshotsLive);
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

// The proofs of life of every slot nobody holds, held by a writer.
std::vector<HANDLE> HoldEveryFreeSlot() {
  std::vector<HANDLE> held;
  std::vector<Holder> table = ReadHolders(true);
  for (int slot = 0; slot < recovery::kHolderSlots; ++slot) {
    if (!table.empty() && table[slot].ProcessId != 0) continue;
    HANDLE proof = CreateEventA(NULL, TRUE, FALSE, recovery::ProofName(true, slot).c_str());
    if (proof != NULL && GetLastError() != ERROR_ALREADY_EXISTS) held.push_back(proof);
  }
  return held;
}

void LetGo(std::vector<HANDLE> *held) {
  for (HANDLE proof : *held) CloseHandle(proof);
  held->clear();
}

// A joiner that gets no slot (a writer holds every free slot's proof of
// life) is seen by its use of the copy: neither a count written down to the
// owner's share, nor one written up to 0xFFFFFFFF, which the joiner's own
// share then wraps to 0, tears the copy down under it once the writer has
// gone.
class SlotlessJoiner : public HostileTest, public testing::WithParamInterface<bool> {};

TEST_P(SlotlessJoiner, IsSeenByItsUseOfTheCopy) {
  const bool wraps = GetParam();
  HostProcess &owner = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  std::vector<HANDLE> held = HoldEveryFreeSlot();
  ASSERT_EQ(static_cast<size_t>(recovery::kHolderSlots - 1), held.size());
  if (wraps) ASSERT_TRUE(vsstest::WriteSharedRecord(true, 0xFFFFFFFFu, 'C'));
  HostProcess &joiner = HostIn("2");
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ(-1, SlotOf(joiner.Pid())) << "every slot was held";
  if (wraps)
    EXPECT_EQ("0 C", Record(true));
  else
    ASSERT_TRUE(vsstest::WriteSharedRecord(true, 1, 'C'));
  LetGo(&held);
  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ(kStillInUseCause, owner.Call("error"));
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  EXPECT_EQ(1, Counters().SnapshotsLive);
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

INSTANTIATE_TEST_SUITE_P(Counts, SlotlessJoiner, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "WrappedToZero" : "LoweredToTheOwnersShare";
                         });

// One write makes the record look idle while O's joiner of another session
// uses O's copy: the count written to 0, or a claim with every share
// written into a slot nobody holds, which O's refused end retires. A third
// session's start then makes a second copy, counted in the same record.
// Each owner ends its own copy once its own users have gone, and neither
// waits on the other.
class TwoCopiesInOneRecord : public HostileTest, public testing::WithParamInterface<bool> {};

TEST_P(TwoCopiesInOneRecord, EachOwnerEndsItsOwn) {
  HostProcess &first = HostIn("1");
  HostProcess &joiner = HostIn("2");
  ASSERT_EQ(kStarted, first.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  if (GetParam()) {
    Forge(4545, 2, recovery::kMadeCopy, kFirstCopy, 1);
    EXPECT_EQ("-5", first.Call("end")) << "the joiner uses the copy";
  } else {
    ASSERT_TRUE(vsstest::WriteSharedRecord(true, 0, 'C'));
  }
  HostProcess &second = HostIn("3");
  ASSERT_EQ(kStarted, second.Call("start C"));
  ASSERT_EQ(kSecondCopy, second.Call("query"));
  EXPECT_EQ(2, Counters().SnapshotsLive);
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", first.Call("end"));
  EXPECT_EQ(kSecondCopy, second.Call("query"));
  EXPECT_EQ(1, Counters().SnapshotsLive) << "the first copy ended, the second lives";
  EXPECT_EQ("0", second.Call("end"));
  EXPECT_EQ(0, Counters().SnapshotsLive);
  EXPECT_EQ("0 -", Record(true));
}

INSTANTIATE_TEST_SUITE_P(Writes, TwoCopiesInOneRecord, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "ADeadClaimWithEveryShare" : "CountWrittenToZero";
                         });

// One write into the record or the owner's entry denies a joiner of another
// logon session at most until the owner's next call, which writes back what
// the owner knows of itself: its copy's volume, its entry, and a slot it
// could not have when it made its copy. A record letter that the kernel
// contradicts refuses nothing at all.
struct WriteCase {
  const char *Name;
  const char *Refused;  // what a join from another session gets before the owner's next call
  const char *Cause;
};

class OneWrite : public HostileTest, public testing::WithParamInterface<WriteCase> {
 protected:
  // The write, made once the owner holds its copy (or, for "proofs", while
  // it makes it).
  void Write(const std::string &name, HostProcess &owner) {
    const int slot = SlotOf(owner.Pid());
    Holder entry = slot >= 0 ? ReadHolders(true)[slot] : Holder();
    if (name == "letter") {
      ASSERT_TRUE(vsstest::WriteSharedRecord(true, 1, 'D'));
    } else if (name == "lost") {
      entry.Flags |= recovery::kCopyLost;
      ASSERT_TRUE(WriteHolder(true, slot, entry, Wide(kFirstCopy)));
    } else if (name == "path") {
      ASSERT_TRUE(WriteHolder(true, slot, entry, L"\\Device\\HarddiskVolumeShadowCopy99"));
    } else if (name == "claim") {
      ASSERT_TRUE(WriteHolder(true, slot, Holder()));
    }
  }
};

TEST_P(OneWrite, DeniesAJoinAtMostUntilTheOwnersNextCall) {
  const WriteCase &c = GetParam();
  const bool proofs = std::string(c.Name) == "proofs";
  std::vector<HANDLE> held;
  if (proofs) held = HoldEveryFreeSlot();
  HostProcess &owner = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  Write(c.Name, owner);
  LetGo(&held);

  HostProcess &joiner = HostIn("2");
  EXPECT_EQ(c.Refused, joiner.Call("start C"));
  if (c.Cause != NULL) {
    EXPECT_EQ(c.Cause, joiner.Call("error"));
  } else {
    EXPECT_EQ(kFirstCopy, joiner.Call("query"));
    EXPECT_EQ("0", joiner.Call("end"));
  }
  // The owner's own start is a share of its copy, whatever was written.
  EXPECT_EQ(kStarted, owner.Call("start C"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(Pid(owner) + ":1:made", HoldersText(true));
  EXPECT_EQ(Wide(kFirstCopy), recovery::HolderDevicePath(true, SlotOf(owner.Pid())));

  EXPECT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  EXPECT_EQ(Refused(-2), HostIn("3").Call("start D")) << "a copy of C: is in use";
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

INSTANTIATE_TEST_SUITE_P(
    Writes, OneWrite,
    testing::Values(WriteCase{"letter", kStarted, NULL},
                    WriteCase{"lost", "-107 -", "0x0000042B"},
                    WriteCase{"path", "-107 -", "0x0000042B"},
                    WriteCase{"claim", "-106 -", kUnverifiedCause},
                    WriteCase{"proofs", "-106 -", kUnverifiedCause}),
    [](const testing::TestParamInfo<WriteCase> &info) { return std::string(info.param.Name); });

// An owner of the global names whose copy a joiner of another logon session
// reads through its own "0:" inits under local names and starts again, its
// own "0:" removed by an operator or not: the start would end the copy the
// joiner reads, and is refused. Global starts go on joining that copy.
class ReinitWithAJoiner : public HostileTest, public testing::WithParamInterface<bool> {};

TEST_P(ReinitWithAJoiner, NeverEndsTheJoinedCopy) {
  HostProcess &owner = HostIn("1");
  HostProcess &joiner = HostIn("2");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  ASSERT_EQ(kFirstCopy, DeviceIn("2"));
  if (GetParam()) {
    ASSERT_EQ(0u, vsstest::RemoveExposureMapping(1, Wide(kFirstCopy)));  // the operator
  }
  ASSERT_EQ("0", owner.Call("init 0"));
  EXPECT_EQ(Refused(-5), owner.Call("start C"));
  EXPECT_EQ(kStillInUseCause, owner.Call("error"));
  EXPECT_EQ(1, Counters().SnapshotsMade) << "nothing was asked of the service";
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));

  HostProcess &later = HostIn("3");
  EXPECT_EQ(kStarted, later.Call("start C"));
  EXPECT_EQ(kFirstCopy, later.Call("query"));
  EXPECT_EQ("0", later.Call("end"));
  EXPECT_EQ("-5", owner.Call("end")) << "its share in the global record, whose copy the joiner uses";
  EXPECT_EQ("0", joiner.Call("end"));
  // An end whose "0:" an operator took out says so, the end carried out.
  EXPECT_EQ(GetParam() ? "-106" : "0", owner.Call("end"));
  EXPECT_EQ(0, Counters().SnapshotsLive);
  EXPECT_EQ("0 -", Record(true));
}

INSTANTIATE_TEST_SUITE_P(Operator, ReinitWithAJoiner, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "OwnersZeroRemoved" : "OwnersZeroStands";
                         });

// A joiner that inits under other names while it holds shares of the copy
// it joined goes on using that copy until it has given them back: a join of
// another copy under the new names is refused (it would read that one under
// "0:"), and the first copy's owner waits for it.
TEST_F(HostileTest, AJoinerKeepsUsingTheCopyItJoinedUnderOtherNames) {
  HostProcess &owner = HostIn("2");
  HostProcess &joiner = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  ASSERT_EQ("0", joiner.Call("init 0"));
  HostProcess &service = HostIn("system", "0");  // another copy, under the local names
  ASSERT_EQ(kStarted, service.Call("start C"));
  ASSERT_EQ(0u, vsstest::RemoveExposureMapping(1, Wide(kFirstCopy)));  // the operator
  EXPECT_EQ(Refused(-106), joiner.Call("start C"));
  EXPECT_EQ(kCopyExistsCause, joiner.Call("error"));
  EXPECT_EQ("-5", owner.Call("end")) << "the joiner's share of its copy is still counted";
  EXPECT_EQ(2, Counters().SnapshotsLive);
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ(kSecondCopy, joiner.Call("query"));
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", service.Call("end"));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

}  // namespace
}  // namespace sharing
