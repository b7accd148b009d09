// Sharers in other logon sessions and services: every process that starts
// or joins a copy reads it under "0:" as its own namespace resolves it.
// Wine has one DOS device namespace for every process; the seam gives each
// host an emulated logon session (or LocalSystem) and XP's rules for it
// (tests/support/logon_sessions.h).
#include "sharing_fixture.h"

#include <stdlib.h>

#include <algorithm>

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
  // The namespaces where a joiner defines "0:" of its own, because it sees
  // neither the owner's nor an earlier joiner's definition there.
  std::vector<const char *> DefinedIn;
};

class EveryJoinerReachesTheCopy : public SessionsTest, public testing::WithParamInterface<JoinCase> {};

// Joiners end in order; each of the others still reads the copy after every
// end. A user joiner's own definition lasts as long as the copy it names:
// others may read through it. A service joiner's global one goes with its
// last end unless a process that reads through a definition it did not
// make still uses the copy. Once the owner has ended the copy, each one
// left names a copy that has ended, and the next start of its namespace
// takes it back (LocalSystem's first: a user may not remove a global name).
TEST_P(EveryJoinerReachesTheCopy, ThroughItsOwnNamespace) {
  const JoinCase &c = GetParam();
  HostProcess &owner = HostIn(c.Owner);
  ASSERT_EQ(kStarted, owner.Call("start C"));
  std::vector<HostProcess *> joiners;
  std::string holders = Pid(owner) + ":1:made";
  for (const char *session : c.Joiners) {
    joiners.push_back(&HostIn(session));
    ASSERT_EQ(kStarted, joiners.back()->Call("start C")) << session;
    holders += " " + Pid(*joiners.back()) + ":1";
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
  EXPECT_EQ(Pid(owner) + ":1:made", HoldersText(true));
  for (const char *session : c.DefinedIn) EXPECT_EQ(kFirstCopy, DeviceIn(session)) << session;

  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("", DeviceIn(c.Owner));
  std::vector<std::string> left(c.DefinedIn.begin(), c.DefinedIn.end());
  std::stable_partition(left.begin(), left.end(), [](const std::string &space) { return space == "system"; });
  for (const std::string &session : left) {
    SCOPED_TRACE(session);
    HostProcess &next = HostIn(session.c_str());
    EXPECT_EQ(kStarted, next.Call("start C"));
    EXPECT_NE(kFirstCopy, next.Call("query"));
    EXPECT_EQ("0", next.Call("end"));
    EXPECT_EQ("", DeviceIn(session.c_str()));
  }
  EXPECT_EQ("none", HoldersText(true));
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, EveryJoinerReachesTheCopy,
    // A service joiner's global definition goes with its last end: nobody
    // reads through it, and no user could ever remove it.
    testing::Values(JoinCase{"UserOwnerServiceJoiner", "1", {"system"}, {}},
                    JoinCase{"UserOwnerJoinerOfAnotherSession", "1", {"2"}, {"2"}},
                    JoinCase{"JoinerOfTheOwnersSession", "1", {"1"}, {}},
                    JoinCase{"ServiceOwnerUsersOfTwoSessions", "system", {"1", "2"}, {}},
                    // The first defines "0:" in session 2, the second reads
                    // through it, and keeps it when the first leaves.
                    JoinCase{"TwoJoinersOfOneOtherSession", "1", {"2", "2"}, {"2"}},
                    // Session 2 sees the service joiner's global definition
                    // and keeps it when the service leaves.
                    JoinCase{"ServiceJoinerThenAThirdSession", "1", {"system", "2"}, {"system"}},
                    // The service sees only the global names, not session 2's;
                    // session 2 reads through its own, so the service's goes.
                    JoinCase{"ThirdSessionThenServiceJoiner", "1", {"2", "system"}, {"2"}}),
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

// However a joiner lets go of its last share, its own "0:" stays while the
// copy lives, for the processes that may read through it: the next joiner of
// its session does, defining nothing. Once the copy has ended, the next
// start there takes it back.
class JoinerLeaves : public SessionsTest, public testing::WithParamInterface<const char *> {};

TEST_P(JoinerLeaves, ItsDefinitionLastsAsLongAsTheCopy) {
  HostProcess &owner = HostIn("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  HostProcess &joiner = HostIn("2");
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  ASSERT_EQ(kFirstCopy, DeviceIn("2"));
  EXPECT_EQ("0", joiner.Call("end"));

  const std::string how = GetParam();
  if (how == "exit") {
    joiner.Send("exit 0");
    EXPECT_EQ(0u, joiner.WaitExit());
  } else {
    EXPECT_EQ(how == "end" ? "0" : "ok", joiner.Call(how));
  }
  EXPECT_EQ(kFirstCopy, DeviceIn("2"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(Pid(owner) + ":1:made", HoldersText(true));

  HostProcess &reader = HostIn("2");
  EXPECT_EQ(kStarted, reader.Call("start C"));
  EXPECT_EQ("0", reader.Call("calls DefineDosDeviceW"));
  EXPECT_EQ(kFirstCopy, reader.Call("query"));
  EXPECT_EQ("0", reader.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ(kFirstCopy, DeviceIn("2")) << "out of the owner's reach";
  EXPECT_EQ(kStarted, reader.Call("start C"));
  EXPECT_EQ(kSecondCopy, DeviceIn("2"));
  EXPECT_EQ("0", reader.Call("end"));
  EXPECT_EQ("", DeviceIn("2"));
}

INSTANTIATE_TEST_SUITE_P(Sessions, JoinerLeaves, testing::Values("end", "unload", "exit"));

// A killed joiner's definition, like a live one's, lasts as long as its
// copy; a process of another session cannot see it and leaves it. The
// owner's end takes the dead joiner's share back, and the next start of the
// joiner's session takes its definition back once the copy has ended.
TEST_F(SessionsTest, KilledJoinersDefinitionIsTakenBackFromItsOwnSession) {
  HostProcess &owner = HostIn("1");
  HostProcess &joiner = HostIn("2");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  Kill(joiner);

  HostProcess &sameSessionAsOwner = HostIn("1");
  ASSERT_EQ(kStarted, sameSessionAsOwner.Call("start C"));
  EXPECT_EQ(kFirstCopy, DeviceIn("2")) << "another session's start must leave it";
  EXPECT_EQ("0", sameSessionAsOwner.Call("end"));

  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("none", HoldersText(true));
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

// The next joiner of a killed joiner's session reads through the definition
// it left; the dead one's share goes at the owner's end.
TEST_F(SessionsTest, KilledJoinerIsReplacedByTheNextJoinerOfItsSession) {
  HostProcess &owner = HostIn("1");
  HostProcess &joiner = HostIn("2");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  const std::string dead = Pid(joiner);
  Kill(joiner);

  HostProcess &next = HostIn("2");
  EXPECT_EQ(kStarted, next.Call("start C"));
  EXPECT_EQ("0", next.Call("calls DefineDosDeviceW"));
  EXPECT_EQ(Pid(owner) + ":1:made " + dead + ":1 " + Pid(next) + ":1", HoldersText(true));
  EXPECT_EQ(kFirstCopy, next.Call("query"));
  EXPECT_EQ("0", next.Call("end"));
  EXPECT_EQ(kFirstCopy, DeviceIn("2"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("none", HoldersText(true));
}

// A definition is taken back only once its copy is gone, whoever made it:
// a joiner killed after defining "0:" leaves it to those who read through
// it, and a start under other names (which sees none of their holder
// entries) finds the copy alive behind it and is refused.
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
// a bystander holding the coordination objects or without one, the kernel
// is what tells: the dead copy's device is gone.
class KilledOwnerOfOneSession : public SessionsTest, public testing::WithParamInterface<bool> {};

TEST_P(KilledOwnerOfOneSession, ThenOwnersInAnotherAndTheFirst) {
  const bool bystander = GetParam();
  if (bystander) HostIn("3");
  HostProcess &first = HostIn("1");
  ASSERT_EQ(kStarted, first.Call("start C"));
  Kill(first);

  HostProcess &second = HostIn("2");
  ASSERT_EQ(kStarted, second.Call("start C"));
  EXPECT_EQ(kFirstCopy, DeviceIn("1"));
  EXPECT_EQ(kSecondCopy, DeviceIn("2"));
  EXPECT_EQ(Pid(second) + ":1:made", HoldersText(true));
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
