// Sharers in other logon sessions and services: every process that starts
// or joins a copy reads it under "0:" as its own namespace resolves it.
// Wine has one DOS device namespace for every process; the seam gives each
// host an emulated logon session (or LocalSystem) and XP's rules for it
// (tests/support/logon_sessions.h).
#include "sharing_fixture.h"

#include <stdlib.h>

#include "holder_view.h"
#include "logon_sessions.h"

namespace sharing {
namespace {

using recovery::HoldersText;
using vsstest::HostProcess;

const char kDeviceInUseCause[] = "0x000000B7";  // ERROR_ALREADY_EXISTS
const char kForeign[] = "\\Device\\SomethingElse";

// Defines "0:" in `session`'s own namespace ("system": the global one) as
// something the library did not make would be.
void DefineForeign(const char *session) {
  std::wstring name = strcmp(session, "system") == 0 ? std::wstring(L"0:")
                                                      : std::wstring(1, session[0]) + L"0:";
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, name.c_str(), L"\\Device\\SomethingElse"));
}

class SessionsTest : public SharingTest {};

struct JoinCase {
  const char *Name;
  const char *Owner;
  std::vector<const char *> Joiners;
  // The holder entry each joiner shows while it holds the copy: ":own" for
  // one that defined "0:" itself or reads through another joiner's.
  std::vector<const char *> Marks;
  // A definition whose last reader could not remove it (a user reading a
  // service's global one) stays behind for a process of its namespace.
  const char *LeftIn;
};

class EveryJoinerReachesTheCopy : public SessionsTest, public testing::WithParamInterface<JoinCase> {};

// Joiners end in order; each of the others still reads the copy after every
// end, and after the last end nothing of theirs is left in any namespace.
TEST_P(EveryJoinerReachesTheCopy, ThroughItsOwnNamespace) {
  const JoinCase &c = GetParam();
  HostProcess &owner = HostIn(c.Owner);
  ASSERT_EQ(kStarted, owner.Call("start C"));
  std::vector<HostProcess *> joiners;
  std::string holders = Pid(owner) + ":1:made";
  for (size_t i = 0; i < c.Joiners.size(); ++i) {
    joiners.push_back(&HostIn(c.Joiners[i]));
    ASSERT_EQ(kStarted, joiners.back()->Call("start C")) << c.Joiners[i];
    holders += " " + Pid(*joiners.back()) + ":1" + c.Marks[i];
  }
  EXPECT_EQ(holders, HoldersText(true));
  EXPECT_EQ(std::to_string(1 + joiners.size()) + " C", Record(true));
  EXPECT_EQ(kFirstCopy, owner.Call("query"));
  for (HostProcess *joiner : joiners) EXPECT_EQ(kFirstCopy, joiner->Call("query"));

  for (size_t i = 0; i < joiners.size(); ++i) {
    EXPECT_EQ("0", joiners[i]->Call("end"));
    EXPECT_EQ(kFirstCopy, owner.Call("query"));
    for (size_t later = i + 1; later < joiners.size(); ++later)
      EXPECT_EQ(kFirstCopy, joiners[later]->Call("query")) << "joiner " << later << " after " << i << " ended";
  }
  std::string left = c.LeftIn != NULL ? " " + Pid(*joiners.back()) + ":0:left" : "";
  EXPECT_EQ(Pid(owner) + ":1:made" + left, HoldersText(true));
  for (const char *session : c.Joiners) {
    if (strcmp(session, c.Owner) != 0) {
      EXPECT_EQ(c.LeftIn != NULL && strcmp(session, c.LeftIn) == 0 ? kFirstCopy : "", DeviceIn(session)) << session;
    }
  }
  EXPECT_EQ(kFirstCopy, DeviceIn(c.Owner));

  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("", DeviceIn(c.Owner));
  if (c.LeftIn != NULL) {
    // The next process of that namespace takes it back before its own start.
    EXPECT_EQ(kStarted, HostIn(c.LeftIn).Call("start C"));
    EXPECT_EQ(kSecondCopy, DeviceIn(c.LeftIn));
    return;
  }
  EXPECT_EQ("none", HoldersText(true));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, EveryJoinerReachesTheCopy,
    testing::Values(JoinCase{"UserOwnerServiceJoiner", "1", {"system"}, {":own"}, NULL},
                    JoinCase{"UserOwnerJoinerOfAnotherSession", "1", {"2"}, {":own"}, NULL},
                    JoinCase{"JoinerOfTheOwnersSession", "1", {"1"}, {""}, NULL},
                    JoinCase{"ServiceOwnerUsersOfTwoSessions", "system", {"1", "2"}, {"", ""}, NULL},
                    // The first defines "0:" in session 2, the second reads
                    // through it, and keeps it when the first leaves.
                    JoinCase{"TwoJoinersOfOneOtherSession", "1", {"2", "2"}, {":own", ":own"}, NULL},
                    // Session 2 sees the service joiner's global definition,
                    // keeps it when the service leaves, and cannot remove it.
                    JoinCase{"ServiceJoinerThenAThirdSession", "1", {"system", "2"}, {":own", ":own"}, "system"},
                    JoinCase{"ThirdSessionThenServiceJoiner", "1", {"2", "system"}, {":own", ":own"}, NULL}),
    [](const testing::TestParamInfo<JoinCase> &info) { return std::string(info.param.Name); });

struct ForeignCase {
  const char *Name;
  const char *Joiner;
  const char *ForeignIn;  // the namespace the foreign "0:" lives in
};

class ForeignDevice : public SessionsTest, public testing::WithParamInterface<ForeignCase> {};

// A "0:" that names something else where the joiner looks cannot be defined
// over and would read the wrong volume: the join is refused, nothing is
// counted, and the foreign definition stays.
TEST_P(ForeignDevice, RefusesTheJoinAndLeavesIt) {
  const ForeignCase &c = GetParam();
  HostProcess &owner = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  DefineForeign(c.ForeignIn);
  HostProcess &joiner = HostIn(c.Joiner);
  EXPECT_EQ(Refused(-106), joiner.Call("start C"));
  EXPECT_EQ(kDeviceInUseCause, joiner.Call("error"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(Pid(owner) + ":1:made", HoldersText(true));
  EXPECT_EQ(kForeign, DeviceIn(c.ForeignIn));
  EXPECT_EQ(kFirstCopy, owner.Call("query"));
  EXPECT_EQ("-4", joiner.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ(kForeign, DeviceIn(c.ForeignIn));
}

INSTANTIATE_TEST_SUITE_P(Sessions, ForeignDevice,
                         testing::Values(ForeignCase{"InTheJoinersSession", "2", "2"},
                                         ForeignCase{"GlobalSeenFromASession", "2", "system"},
                                         ForeignCase{"GlobalSeenByAService", "system", "system"}),
                         [](const testing::TestParamInfo<ForeignCase> &info) { return std::string(info.param.Name); });

// However the joiner lets go of its last share, its own "0:" goes with it.
class JoinerLeaves : public SessionsTest, public testing::WithParamInterface<const char *> {};

TEST_P(JoinerLeaves, TakesItsOwnDefinitionAlong) {
  HostProcess &owner = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  HostProcess &joiner = HostIn("2");
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));  // two shares: the definition goes with the second
  ASSERT_EQ(kFirstCopy, DeviceIn("2"));
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ(kFirstCopy, DeviceIn("2"));

  const std::string how = GetParam();
  if (how == "exit") {
    joiner.Send("exit 0");
    EXPECT_EQ(0u, joiner.WaitExit());
  } else {
    EXPECT_EQ(how == "end" ? "0" : "ok", joiner.Call(how));
  }
  EXPECT_EQ("", DeviceIn("2"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(Pid(owner) + ":1:made", HoldersText(true));
  EXPECT_EQ(kFirstCopy, DeviceIn("1"));
}

INSTANTIATE_TEST_SUITE_P(Sessions, JoinerLeaves, testing::Values("end", "unload", "exit"));

// A killed joiner's definition is taken back by the next process of its
// session; a process of another session cannot see it and leaves it, even
// when it repairs the rest of what the joiner held.
TEST_F(SessionsTest, KilledJoinersDefinitionIsTakenBackFromItsOwnSession) {
  HostProcess &owner = HostIn("1");
  HostProcess &joiner = HostIn("2");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  const std::string dead = Pid(joiner);
  Kill(joiner);

  HostProcess &sameSessionAsOwner = HostIn("1");
  ASSERT_EQ(kStarted, sameSessionAsOwner.Call("start C"));
  EXPECT_EQ(kFirstCopy, DeviceIn("2")) << "another session's start must leave it";
  EXPECT_EQ("0", sameSessionAsOwner.Call("end"));

  // The owner's end looks at everyone: the dead joiner's share goes, its
  // definition stays behind in an entry of its own for session 2.
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ(dead + ":0:left", HoldersText(true));
  EXPECT_EQ(kFirstCopy, DeviceIn("2"));
  EXPECT_EQ("", DeviceIn("1"));

  // A later owner in session 2 takes it back before defining its own.
  HostProcess &next = HostIn("2");
  EXPECT_EQ(kStarted, next.Call("start C"));
  EXPECT_EQ(kSecondCopy, DeviceIn("2"));
  EXPECT_EQ(Pid(next) + ":1:made", HoldersText(true));
  EXPECT_EQ("0", next.Call("end"));
  EXPECT_EQ("", DeviceIn("2"));
  EXPECT_EQ("none", HoldersText(true));
}

TEST_F(SessionsTest, KilledJoinerIsReplacedByTheNextJoinerOfItsSession) {
  HostProcess &owner = HostIn("1");
  HostProcess &joiner = HostIn("2");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  Kill(joiner);

  HostProcess &next = HostIn("2");
  EXPECT_EQ(kStarted, next.Call("start C"));
  EXPECT_EQ("2 C", Record(true)) << "the dead joiner's share is taken back";
  EXPECT_EQ(Pid(owner) + ":1:made " + Pid(next) + ":1:own", HoldersText(true));
  EXPECT_EQ(kFirstCopy, next.Call("query"));
  EXPECT_EQ("0", next.Call("end"));
  EXPECT_EQ("", DeviceIn("2"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("none", HoldersText(true));
}

// A definition is taken back only once nobody reads through it: the mark
// beside it lists every reader, so a start that cannot see their holder
// entries (other object names) does not take it from them when its maker
// dies.
TEST_F(SessionsTest, DefinitionReadByALiveJoinerOutlivesItsMaker) {
  HostProcess &owner = HostIn("1");
  HostProcess &maker = HostIn("system");
  HostProcess &reader = HostIn("system");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, maker.Call("start C"));
  ASSERT_EQ(kStarted, reader.Call("start C"));
  EXPECT_EQ(kFirstCopy, DeviceIn("system"));
  Kill(maker);

  HostProcess &elsewhere = HostIn("system", "0");  // its own, idle record
  EXPECT_EQ(Refused(-106), elsewhere.Call("start C"));
  EXPECT_EQ(kFirstCopy, reader.Call("query"));
  EXPECT_EQ(kFirstCopy, DeviceIn("system"));
  EXPECT_EQ("0", reader.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
}

// An owner killed in session 1 leaves its "0:" there. An owner in session 2
// cannot see it and makes its copy beside it; the next owner in session 1
// takes the dead one's definition back first, so its own start works. With
// a bystander holding the coordination objects, the dead owner's entry
// stands for its definition meanwhile; without one, the objects go with the
// last process, and the mark beside the definition is what tells.
class KilledOwnerOfOneSession : public SessionsTest, public testing::WithParamInterface<bool> {};

TEST_P(KilledOwnerOfOneSession, ThenOwnersInAnotherAndTheFirst) {
  const bool bystander = GetParam();
  if (bystander) HostIn("3");
  HostProcess &first = HostIn("1");
  ASSERT_EQ(kStarted, first.Call("start C"));
  const std::string dead = Pid(first);
  Kill(first);

  HostProcess &second = HostIn("2");
  ASSERT_EQ(kStarted, second.Call("start C"));
  EXPECT_EQ(kFirstCopy, DeviceIn("1"));
  EXPECT_EQ(kSecondCopy, DeviceIn("2"));
  EXPECT_EQ((bystander ? dead + ":0:left " : std::string()) + Pid(second) + ":1:made", HoldersText(true));
  EXPECT_EQ("0", second.Call("end"));
  EXPECT_EQ("", DeviceIn("2"));

  HostProcess &third = HostIn("1");
  ASSERT_EQ(kStarted, third.Call("start D"));
  EXPECT_NE(kFirstCopy, DeviceIn("1"));
  EXPECT_EQ(Pid(third) + ":1:made", HoldersText(true));
  EXPECT_EQ("0", third.Call("end"));
  EXPECT_EQ("", DeviceIn("1"));
  EXPECT_EQ("none", HoldersText(true));
}

INSTANTIATE_TEST_SUITE_P(Sessions, KilledOwnerOfOneSession, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "WithABystander" : "AloneWithTheObjects";
                         });

}  // namespace
}  // namespace sharing
