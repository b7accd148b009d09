// Services and "0:" as XP keeps it for LocalSystem: a definition over a name
// that exists pushes a new mapping over it, every mapping stays listed under
// the name, and a removal brings the one below back. The seam keeps that
// list for hosts emulated as LocalSystem (tests/support/logon_sessions.h);
// each test reads every namespace's whole list, so that a mapping left under
// another one shows before anything could bring it back.
#include "sharing_fixture.h"

#include <stdlib.h>
#include <string.h>

#include "holder_view.h"
#include "logon_sessions.h"

namespace sharing {
namespace {

using recovery::HoldersText;
using vsstest::HostProcess;

typedef std::vector<std::string> List;

const char kForeign[] = "\\Device\\SomethingElse";
const char kDeviceInUseCause[] = "0x000000B7";    // ERROR_ALREADY_EXISTS
const char kCopyExistsCause[] = "0x00000964";     // ERROR_DEVICE_IN_USE
const char *const kSessions[] = {"system", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
// A bound on waits for the stand-in to hold a step, so that nothing hangs.
const DWORD kBlockWaitMs = 60000;

int SessionNumber(const char *session) {
  return strcmp(session, "system") == 0 ? vsstest::kSystemSession : atoi(session);
}

std::wstring Wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }

// What an administrator's or another service's tool does to "0:" in
// `session`'s namespace.
void OperatorPushes(const char *session, const char *target) {
  ASSERT_EQ(0u, vsstest::PushExposureMapping(SessionNumber(session), Wide(target))) << session;
}

// The kernel's answer: the device opens while its copy lives.
bool DeviceLives(const std::string &path) {
  HANDLE device = CreateFileW((L"\\\\?\\GLOBALROOT" + Wide(path)).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              NULL, OPEN_EXISTING, 0, NULL);
  if (device == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_FILE_NOT_FOUND;
  CloseHandle(device);
  return true;
}

bool IsCopyDevice(const std::string &path) { return path.compare(0, 32, "\\Device\\HarddiskVolumeShadowCopy") == 0; }

// A killed host's copy ends with its handles, which Wine closes as the
// process goes; the wait is bounded.
bool GoneSoon(const std::string &path) {
  for (int i = 0; i < 100 && DeviceLives(path); ++i) Sleep(50);
  return !DeviceLives(path);
}

// Every mapping, in every namespace, that names a shadow copy which has ended.
List DeadMappings() {
  List dead;
  for (const char *session : kSessions)
    for (const std::string &mapping : MappingsIn(session))
      if (IsCopyDevice(mapping) && !DeviceLives(mapping)) dead.push_back(std::string(session) + ": " + mapping);
  return dead;
}

class StacksTest : public SharingTest {
 protected:
  // A service whose process is killed while it exposes a copy of its own
  // record: its mapping stays in the global "0:", its copy gone.
  std::string DeadServicesCopy() {
    HostProcess &dead = HostIn("system", "0");
    EXPECT_EQ(kStarted, dead.Call("start C"));
    std::string path = dead.Call("query");
    EXPECT_TRUE(IsCopyDevice(path)) << path;
    Kill(dead);
    EXPECT_TRUE(GoneSoon(path));
    EXPECT_EQ(List({path}), MappingsIn("system"));
    return path;
  }
};

struct DeadCase {
  const char *Name;
  bool ForeignOver;    // an operator's tool pushed a mapping of its own over the dead one
  const char *Owner;   // the starter joins a copy owned in this session; null: it owns one
  const char *Reply;
  const char *Cause;   // of a refused start
  const char *Left;    // the global "0:" right after the start
};

void PrintTo(const DeadCase &c, std::ostream *out) { *out << c.Name; }

class DeadCopyInTheGlobalZero : public StacksTest, public testing::WithParamInterface<DeadCase> {};

// A service's start takes the dead copy's mapping off the list wherever it
// lies in it, and nothing that names a dead copy is left to come back, in
// any namespace, when the mappings above it go.
TEST_P(DeadCopyInTheGlobalZero, IsTakenOffTheListByAServicesStart) {
  const DeadCase &c = GetParam();
  HostProcess *owner = NULL;
  if (c.Owner != NULL) {
    owner = &HostIn(c.Owner);
    ASSERT_EQ(kStarted, owner->Call("start C"));
  }
  const std::string dead = DeadServicesCopy();
  if (c.ForeignOver) {
    OperatorPushes("system", kForeign);
    ASSERT_EQ(List({kForeign, dead}), MappingsIn("system"));
  }

  HostProcess &starter = HostIn("system");
  EXPECT_EQ(c.Reply, starter.Call("start C"));
  if (c.Cause != NULL) {
    EXPECT_EQ(c.Cause, starter.Call("error"));
  }
  EXPECT_EQ(List({c.Left}), MappingsIn("system"));
  EXPECT_EQ(List(), DeadMappings());
  EXPECT_EQ(c.Left, starter.Call("query"));

  EXPECT_EQ(c.Cause != NULL ? "-4" : "0", starter.Call("end"));
  if (owner != NULL) {
    EXPECT_EQ("0", owner->Call("end"));
    // A service joiner's own global "0:" lasts as long as the copy; once
    // its user owner has ended it, only LocalSystem may take it back, and
    // the next service's start or end does.
    HostProcess &service = HostIn("system");
    EXPECT_EQ(c.ForeignOver ? "-106 -" : kStarted, service.Call("start C"));
    EXPECT_EQ(c.ForeignOver ? "-4" : "0", service.Call("end"));
  }
  EndHosts();
  EXPECT_EQ(List(), DeadMappings());
  EXPECT_EQ(c.ForeignOver ? List({kForeign}) : List(), MappingsIn("system"));
  if (c.ForeignOver) {
    // The operator takes its own mapping back: nothing comes back from under it.
    ASSERT_EQ(0u, vsstest::RemoveExposureMapping(vsstest::kSystemSession, Wide(kForeign)));
    EXPECT_EQ(List(), MappingsIn("system"));
    EXPECT_EQ("", Device());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, DeadCopyInTheGlobalZero,
    testing::Values(DeadCase{"OwnerDefinesWhereItWas", false, NULL, kStarted, NULL, kSecondCopy},
                    DeadCase{"OwnerUnderAForeignMapping", true, NULL, "-106 -", kDeviceInUseCause, kForeign},
                    DeadCase{"JoinerDefinesWhereItWas", false, "1", kStarted, NULL, kFirstCopy},
                    DeadCase{"JoinerUnderAForeignMapping", true, "1", "-106 -", kDeviceInUseCause, kForeign}),
    [](const testing::TestParamInfo<DeadCase> &info) { return std::string(info.param.Name); });

// A service that works alone (no coordination objects) and starts again
// pushes its new copy's mapping over its first one, whose copy then ends.
// The first mapping goes at once; where that removal fails, it goes at the
// end, after the service's own, instead of coming back.
class ServiceAloneStartsAgain : public StacksTest, public testing::WithParamInterface<bool> {};

TEST_P(ServiceAloneStartsAgain, LeavesNoMappingOfTheFirstCopy) {
  const bool removalFails = GetParam();
  HostProcess &alone = HostIn("system", "99");
  ASSERT_EQ(kStarted, alone.Call("start C"));
  ASSERT_EQ(List({kFirstCopy}), MappingsIn("system"));
  // The push is the second start's first definition, the removal its second.
  if (removalFails) {
    ASSERT_EQ("ok", alone.Call("fault DefineDosDeviceW 2 0 5"));
  }
  ASSERT_EQ(kStarted, alone.Call("start C"));
  ASSERT_TRUE(GoneSoon(kFirstCopy));
  EXPECT_EQ(removalFails ? List({kSecondCopy, kFirstCopy}) : List({kSecondCopy}), MappingsIn("system"));
  EXPECT_EQ(kSecondCopy, alone.Call("query"));
  EXPECT_EQ("0", alone.Call("end"));
  EXPECT_EQ(List(), MappingsIn("system"));
  EXPECT_EQ(List(), DeadMappings());
}

INSTANTIATE_TEST_SUITE_P(Stacks, ServiceAloneStartsAgain, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "RemovalFailsAtTheStart" : "RemovedAtTheStart";
                         });

// While a service owns the copy, users and other services join it through
// the global "0:" it defined: each reads it, and nobody adds a mapping of
// its own to any namespace.
class ServiceOwnsTheCopy : public StacksTest, public testing::WithParamInterface<std::vector<const char *>> {};

TEST_P(ServiceOwnsTheCopy, EveryJoinerReadsItsMapping) {
  const std::vector<const char *> &sessions = GetParam();
  HostProcess &owner = HostIn("system");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  std::vector<HostProcess *> joiners;
  std::string holders = Pid(owner) + ":1:made";
  for (const char *session : sessions) {
    joiners.push_back(&HostIn(session));
    ASSERT_EQ(kStarted, joiners.back()->Call("start C")) << session;
    holders += " " + Pid(*joiners.back()) + ":1";
  }
  EXPECT_EQ(holders, HoldersText(true));
  EXPECT_EQ(std::to_string(1 + joiners.size()) + " C", Record(true));
  for (const char *session : kSessions)
    EXPECT_EQ(strcmp(session, "system") == 0 ? List({kFirstCopy}) : List(), MappingsIn(session)) << session;
  for (HostProcess *host : joiners) {
    EXPECT_EQ(kFirstCopy, host->Call("query"));
    EXPECT_EQ(kFirstCopy, host->Call("mappings"));
  }

  for (size_t i = 0; i < joiners.size(); ++i) {
    EXPECT_EQ("0", joiners[i]->Call("end"));
    EXPECT_EQ(List({kFirstCopy}), MappingsIn("system")) << "after joiner " << i;
    for (size_t later = i + 1; later < joiners.size(); ++later) EXPECT_EQ(kFirstCopy, joiners[later]->Call("query"));
  }
  EXPECT_EQ(kFirstCopy, owner.Call("query"));
  EXPECT_EQ("0", owner.Call("end"));
  for (const char *session : kSessions) EXPECT_EQ(List(), MappingsIn(session)) << session;
  EXPECT_EQ("none", HoldersText(true));
}

INSTANTIATE_TEST_SUITE_P(Stacks, ServiceOwnsTheCopy,
                         testing::Values(std::vector<const char *>{"1", "system"},
                                         std::vector<const char *>{"system", "1"},
                                         std::vector<const char *>{"system", "system"},
                                         std::vector<const char *>{"1", "2", "system"}),
                         [](const testing::TestParamInfo<std::vector<const char *>> &info) {
                           std::string name;
                           for (const char *session : info.param)
                             name += strcmp(session, "system") == 0 ? "Service" : std::string("User") + session;
                           return name;
                         });

struct InTheWayCase {
  const char *Name;
  const char *Starter;  // the session of the service or user whose owner's start meets it
  const char *Where;    // the namespace the mapping in the way lives in
  bool Copy;            // a live copy of another record's process; otherwise a foreign target
};

void PrintTo(const InTheWayCase &c, std::ostream *out) { *out << c.Name; }

class MappingInTheWay : public StacksTest, public testing::WithParamInterface<InTheWayCase> {};

// A start never pushes over nor removes a "0:" it did not make that is not
// provably a dead copy's: another target, or a live shadow copy that no
// entry it can see explains. It is refused before any copy is made for it,
// and the mapping stays, exactly as it was, after every other process has
// ended.
TEST_P(MappingInTheWay, IsNeitherPushedOverNorRemoved) {
  const InTheWayCase &c = GetParam();
  HostProcess *maker = NULL;
  if (c.Copy) {
    maker = &HostIn(c.Where, "0");  // its own record, of local names
    ASSERT_EQ(kStarted, maker->Call("start C"));
  } else {
    OperatorPushes(c.Where, kForeign);
  }
  const List before = MappingsIn(c.Where);
  ASSERT_EQ(1u, before.size());

  HostProcess &starter = HostIn(c.Starter);
  EXPECT_EQ(Refused(-106), starter.Call("start C"));
  EXPECT_EQ(c.Copy ? kCopyExistsCause : kDeviceInUseCause, starter.Call("error"));
  EXPECT_EQ(before, MappingsIn(c.Where));
  EXPECT_EQ(before[0], starter.Call("query"));
  EXPECT_EQ(c.Copy ? 1 : 0, Counters().SnapshotsMade) << "no copy is made for the refused start";
  EXPECT_EQ("-4", starter.Call("end"));
  starter.Send("exit 0");
  EXPECT_EQ(0u, starter.WaitExit());
  EXPECT_EQ(before, MappingsIn(c.Where));

  if (maker != NULL) {
    EXPECT_EQ(before[0], maker->Call("query"));
    EXPECT_EQ("0", maker->Call("end"));
    EXPECT_EQ(List(), MappingsIn(c.Where));
  }
  EndHosts();
  EXPECT_EQ(c.Copy ? List() : before, MappingsIn(c.Where));
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, MappingInTheWay,
    testing::Values(InTheWayCase{"ForeignForAService", "system", "system", false},
                    InTheWayCase{"GlobalForeignForAUser", "2", "system", false},
                    InTheWayCase{"ForeignInTheUsersSession", "2", "2", false},
                    InTheWayCase{"OtherRecordsCopyForAService", "system", "system", true},
                    InTheWayCase{"OtherRecordsGlobalCopyForAUser", "2", "system", true},
                    InTheWayCase{"OtherRecordsCopyInTheUsersSession", "2", "2", true}),
    [](const testing::TestParamInfo<InTheWayCase> &info) { return std::string(info.param.Name); });

// A list of mappings too long to be read whole tells nothing of what "0:"
// names: a service's start, as owner or as a joiner of a user's copy, is
// refused with the reason, and the list stays as it is.
class UnreadableList : public StacksTest, public testing::WithParamInterface<bool> {};

TEST_P(UnreadableList, RefusesTheStartAndChangesNothing) {
  const bool joins = GetParam();
  HostProcess *owner = NULL;
  if (joins) {
    owner = &HostIn("1");
    ASSERT_EQ(kStarted, owner->Call("start C"));
  }
  List longOnes;
  for (char c : {'a', 'b', 'c'}) {
    longOnes.insert(longOnes.begin(), "\\Device\\" + std::string(792, c));
    OperatorPushes("system", longOnes.front().c_str());
  }
  ASSERT_EQ(longOnes, MappingsIn("system"));
  HostProcess &service = HostIn("system");
  EXPECT_EQ(Refused(-106), service.Call("start C"));
  EXPECT_EQ("0x0000007A", service.Call("error")) << "ERROR_INSUFFICIENT_BUFFER";
  EXPECT_EQ(longOnes, MappingsIn("system"));
  EXPECT_EQ(joins ? "1 C" : "0 -", Record(true)) << "nothing counted";
  EXPECT_EQ(joins ? 1 : 0, Counters().SnapshotsMade);
  if (owner != NULL) {
    EXPECT_EQ("0", owner->Call("end"));
  }
  for (const std::string &target : longOnes)
    ASSERT_EQ(0u, vsstest::RemoveExposureMapping(vsstest::kSystemSession, Wide(target)));
}

INSTANTIATE_TEST_SUITE_P(Stacks, UnreadableList, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "JoinerOfAUsersCopy" : "Owner";
                         });

// An operator's mapping pushed over a service's own: the service's last end
// removes its own mapping, from under the operator's, which stays alone.
// A joiner's end, whatever it does with its own definition, leaves it too.
TEST_F(StacksTest, OwnMappingIsTakenFromBelowAnOperatorsOne) {
  HostProcess &owner = HostIn("system");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  OperatorPushes("system", kForeign);
  ASSERT_EQ(List({kForeign, kFirstCopy}), MappingsIn("system"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ(List({kForeign}), MappingsIn("system"));
  ASSERT_EQ(0u, vsstest::RemoveExposureMapping(vsstest::kSystemSession, Wide(kForeign)));

  HostProcess &user = HostIn("1");
  HostProcess &joiner = HostIn("system");
  ASSERT_EQ(kStarted, user.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  ASSERT_EQ(List({kSecondCopy}), MappingsIn("system"));
  OperatorPushes("system", kForeign);
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ(kForeign, MappingsIn("system").front());
  EXPECT_EQ("0", user.Call("end"));
  EXPECT_EQ(kForeign, MappingsIn("system").front());
  ASSERT_EQ(0u, vsstest::RemoveExposureMapping(vsstest::kSystemSession, Wide(kForeign)));
}

// Eight mappings is the most a list may hold for the library to read it
// whole: a dead service's copy under seven foreign ones is taken off by a
// service's start, which the foreign one on top still refuses.
TEST_F(StacksTest, DeadCopyUnderSevenMappingsIsTakenOff) {
  const std::string dead = DeadServicesCopy();
  List foreign;
  for (int i = 0; i < 7; ++i) {
    foreign.insert(foreign.begin(), std::string(kForeign) + std::to_string(i));
    OperatorPushes("system", foreign.front().c_str());
  }
  List all = foreign;
  all.push_back(dead);
  ASSERT_EQ(all, MappingsIn("system"));
  HostProcess &service = HostIn("system");
  EXPECT_EQ(Refused(-106), service.Call("start C"));
  EXPECT_EQ(kDeviceInUseCause, service.Call("error"));
  EXPECT_EQ(foreign, MappingsIn("system"));
  for (const std::string &target : foreign)
    ASSERT_EQ(0u, vsstest::RemoveExposureMapping(vsstest::kSystemSession, Wide(target)));
}

// What "0:" names is its current mapping: a service whose global "0:" is an
// operator's mapping pushed over the owner's does not read the copy, and is
// refused; the owner's mapping below counts for nothing.
TEST_F(StacksTest, TheCurrentMappingIsWhatAJoinerReads) {
  HostProcess &owner = HostIn("system");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  OperatorPushes("system", kForeign);
  HostProcess &joiner = HostIn("system");
  EXPECT_EQ(Refused(-106), joiner.Call("start C"));
  EXPECT_EQ(kDeviceInUseCause, joiner.Call("error"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(List({kForeign, kFirstCopy}), MappingsIn("system"));
  EXPECT_EQ("0", owner.Call("end"));
  ASSERT_EQ(0u, vsstest::RemoveExposureMapping(vsstest::kSystemSession, Wide(kForeign)));
}

// A "0:" whose target is the beginning of the copy's device path, and not
// all of it, names another device: a joiner that meets it in its own
// session does not take it for the copy. The copy in use is the twelfth,
// so that the first copy's path begins it, as the form without a number
// does. A live first copy (another process's, which no record counts)
// stays in the way; one that has ended is taken back, and the joiner
// defines the copy it joins.
struct PrefixCase {
  const char *Name;
  const char *Target;  // the operator's "0:" in the joiner's session
  bool FirstLives;     // the first copy is alive
  const char *Reply;
  const char *Cause;   // of a refused start
  const char *Seen;    // what "0:" names for the joiner afterwards
};

void PrintTo(const PrefixCase &c, std::ostream *out) { *out << c.Name; }

const char kTwelfthCopy[] = "\\Device\\HarddiskVolumeShadowCopy12";
const char kCopyWithoutNumber[] = "\\Device\\HarddiskVolumeShadowCopy";

class PrefixOfTheCopysPath : public StacksTest, public testing::WithParamInterface<PrefixCase> {};

TEST_P(PrefixOfTheCopysPath, IsNotTheCopy) {
  const PrefixCase &c = GetParam();
  const bool refused = c.Cause != NULL;
  HostProcess *first = NULL;
  if (c.FirstLives) {
    first = &HostIn("3", NULL);  // alone, with no record
    ASSERT_EQ(kStarted, first->Call("start C"));
  }
  HostProcess &earlier = HostIn("4", NULL);
  while (Counters().SnapshotsMade < 11) {
    ASSERT_EQ(kStarted, earlier.Call("start C"));
    ASSERT_EQ("0", earlier.Call("end"));
  }
  HostProcess &owner = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kTwelfthCopy, owner.Call("query"));
  OperatorPushes("2", c.Target);
  const std::string holders = HoldersText(true);

  HostProcess &joiner = HostIn("2");
  EXPECT_EQ(c.Reply, joiner.Call("start C"));
  if (refused) {
    EXPECT_EQ(c.Cause, joiner.Call("error"));
  }
  EXPECT_EQ(c.Seen, joiner.Call("query"));
  EXPECT_EQ(List({c.Seen}), MappingsIn("2"));
  EXPECT_EQ(refused ? "1 C" : "2 C", Record(true));
  if (refused) {
    EXPECT_EQ(holders, HoldersText(true)) << "nothing counted";
  }
  EXPECT_EQ(kTwelfthCopy, owner.Call("query"));

  EXPECT_EQ(refused ? "-4" : "0", joiner.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  if (first != NULL) {
    EXPECT_EQ("0", first->Call("end"));
  }
  if (refused) {
    EXPECT_EQ(List({c.Target}), MappingsIn("2"));
    ASSERT_EQ(0u, vsstest::RemoveExposureMapping(2, Wide(c.Target)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, PrefixOfTheCopysPath,
    testing::Values(PrefixCase{"FormWithoutANumber", kCopyWithoutNumber, false, "-106 -", kDeviceInUseCause,
                               kCopyWithoutNumber},
                    PrefixCase{"LiveCopyWhoseNumberBeginsTheCopys", kFirstCopy, true, "-106 -", kCopyExistsCause,
                               kFirstCopy},
                    PrefixCase{"EndedCopyWhoseNumberBeginsTheCopys", kFirstCopy, false, kStarted, NULL,
                               kTwelfthCopy}),
    [](const testing::TestParamInfo<PrefixCase> &info) { return std::string(info.param.Name); });

// An operator's "0:" defined while the copy is being made (the stand-in
// holds the start inside its snapshot step, after the start found "0:"
// free) is in the way as much as one defined before: the start is refused,
// the copy it made is released, and the operator's mapping is the only one.
struct MeanwhileCase {
  const char *Name;
  const char *Starter;
  const char *Where;  // the namespace the operator defines "0:" in
};

void PrintTo(const MeanwhileCase &c, std::ostream *out) { *out << c.Name; }

class DefinedWhileTheCopyIsMade : public StacksTest, public testing::WithParamInterface<MeanwhileCase> {};

TEST_P(DefinedWhileTheCopyIsMade, RefusesTheStart) {
  const MeanwhileCase &c = GetParam();
  HostProcess &starter = HostIn(c.Starter);
  ASSERT_EQ(0, FakeVss_SetFault(FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_BLOCK, 0, FAKEVSS_ONCE));
  starter.Send("start C");
  ASSERT_EQ(1, FakeVss_WaitBlocked(kBlockWaitMs));
  OperatorPushes(c.Where, kForeign);
  FakeVss_Unblock();

  EXPECT_EQ(Refused(-106), starter.ReadLine());
  EXPECT_EQ(kDeviceInUseCause, starter.Call("error"));
  for (const char *session : kSessions)
    EXPECT_EQ(strcmp(session, c.Where) == 0 ? List({kForeign}) : List(), MappingsIn(session)) << session;
  EXPECT_EQ(kForeign, starter.Call("query"));
  EXPECT_EQ(0u, vsstest::ReadSharedRecord(true).Count) << "nothing counted";
  EXPECT_EQ("none", HoldersText(true));
  FakeVssCounters counters = Counters();
  EXPECT_EQ(1, counters.SnapshotsMade);
  EXPECT_EQ(0, counters.SnapshotsLive) << "the copy made is released";
  EXPECT_EQ(0, counters.ComponentsLive);
  EXPECT_EQ("-4", starter.Call("end"));
  EXPECT_EQ(List({kForeign}), MappingsIn(c.Where));
  ASSERT_EQ(0u, vsstest::RemoveExposureMapping(SessionNumber(c.Where), Wide(kForeign)));

  // With the operator's mapping gone, the next start makes and exposes a copy.
  EXPECT_EQ(kStarted, starter.Call("start C"));
  EXPECT_EQ(kSecondCopy, starter.Call("query"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ("0", starter.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

INSTANTIATE_TEST_SUITE_P(Stacks, DefinedWhileTheCopyIsMade,
                         testing::Values(MeanwhileCase{"ServiceUnderAGlobalOne", "system", "system"},
                                         MeanwhileCase{"UserUnderAGlobalOne", "1", "system"},
                                         MeanwhileCase{"UserUnderOneInItsSession", "1", "1"}),
                         [](const testing::TestParamInfo<MeanwhileCase> &info) {
                           return std::string(info.param.Name);
                         });

}  // namespace
}  // namespace sharing
