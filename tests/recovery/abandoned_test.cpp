// A process killed between any two of the writes a start or an end makes to
// the shared record and the holder entries, with the mutex held: the mutex
// comes back abandoned, and the next locker must find a state it can put
// right, whichever write was the last to land. Each case kills its victim
// at its first write, then its second, and so on until the operation gets
// through whole, and checks after every death that the next process's
// operation leaves exactly the state it would leave had the victim died
// before or after the whole operation.
//
// The victim dies at a write (vsshost's die-at-write: its pages of the
// shared sections are read-only to it, and each write is counted and let
// through one instruction at a time), which is as abrupt as any kill:
// TerminateProcess, no detach.
#include "sharing_fixture.h"

#include <functional>

#include "holder_view.h"

namespace sharing {
namespace {

using recovery::HoldersText;
using vsstest::HostProcess;

// Enough for every case here; a case that needs more fails instead of looping.
const int kMostWrites = 60;

struct Case {
  const char *Name;
  // Sets the scene and arms the victim (the second host) to die; then the
  // victim's operation, which dies or gets through.
  std::function<void(HostProcess &owner, HostProcess &victim, HostProcess &next)> Scene;
  std::string Operation;
  // After the victim died: what the next locker does, and must see.
  std::function<void(HostProcess &owner, HostProcess &next, const std::string &victimPid)> Afterwards;
};

void PrintTo(const Case &c, std::ostream *out) { *out << c.Name; }

class AbandonedTest : public SharingTest, public testing::WithParamInterface<Case> {
 protected:
  void Reset() {
    EndHosts();
    FakeVss_Reset();
    ASSERT_TRUE(vsstest::RemoveStrayExposureDevice());
    ASSERT_TRUE(NamedObjectsGone());
  }
};

TEST_P(AbandonedTest, NextLockerRepairsADeathAtEveryWrite) {
  const Case &c = GetParam();
  int deaths = 0;
  for (int nth = 1; nth <= kMostWrites; ++nth) {
    SCOPED_TRACE("died at write " + std::to_string(nth));
    HostProcess &owner = Host("1");
    HostProcess &victim = Host("1");
    HostProcess &next = Host("1");
    c.Scene(owner, victim, next);
    if (HasFatalFailure()) return;
    ASSERT_EQ("ok", victim.Call("die-at-write " + std::to_string(nth)));
    std::string victimPid = std::to_string(victim.Pid());
    std::string reply = victim.Call(c.Operation);
    if (reply != HostProcess::kExited) {
      EXPECT_GT(deaths, 0) << "the operation makes no shared write";
      break;
    }
    EXPECT_EQ(9u, victim.WaitExit());
    ++deaths;
    c.Afterwards(owner, next, victimPid);
    if (HasFatalFailure()) return;
    Reset();
  }
  EXPECT_LT(deaths, kMostWrites) << "the operation never got through";
  printf("[ deaths   ] %s: %d points\n", c.Name, deaths);
}

void Nothing(HostProcess &, HostProcess &, HostProcess &) {}

// After a victim that owned or would have owned the copy: the next start
// makes the second copy and is its one user; "0:" shows it and nobody else
// is counted.
void StartsTheSecondCopy(HostProcess &host) {
  EXPECT_EQ(kStarted, host.Call("start C"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(kSecondCopy, Device());
  EXPECT_EQ(std::to_string(host.Pid()) + ":1:made", HoldersText(true));
  EXPECT_EQ("0", host.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("", Device());
}

void NextStartOwnsTheSecondCopy(HostProcess &, HostProcess &next, const std::string &) { StartsTheSecondCopy(next); }

// After a victim that would have joined or left the owner's copy: the
// owner is its only user, and its end tears the copy down.
void OwnerEndsAlone(HostProcess &owner, HostProcess &, const std::string &) {
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("", Device());
  EXPECT_EQ("none", HoldersText(true));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

std::vector<Case> AllCases() {
  return {
      {"OwnerStart", Nothing, "start C", NextStartOwnsTheSecondCopy},
      {"OwnerEnd",
       [](HostProcess &, HostProcess &victim, HostProcess &) { ASSERT_EQ(kStarted, victim.Call("start C")); },
       "end", NextStartOwnsTheSecondCopy},
      {"JoinedStart",
       [](HostProcess &owner, HostProcess &, HostProcess &) { ASSERT_EQ(kStarted, owner.Call("start C")); },
       "start C", OwnerEndsAlone},
      {"JoinedEnd",
       [](HostProcess &owner, HostProcess &victim, HostProcess &) {
         ASSERT_EQ(kStarted, owner.Call("start C"));
         ASSERT_EQ(kStarted, victim.Call("start C"));
       },
       "end", OwnerEndsAlone},
      // The victim repairs: as an owner whose end finds its joiner dead.
      {"OwnerEndRetiringADeadJoiner",
       [](HostProcess &, HostProcess &victim, HostProcess &next) {
         ASSERT_EQ(kStarted, victim.Call("start C"));
         ASSERT_EQ(kStarted, next.Call("start C"));
         next.Kill();
       },
       "end", [](HostProcess &owner, HostProcess &, const std::string &) { StartsTheSecondCopy(owner); }},
      // The victim repairs: its start finds the owner dead while a user lives.
      {"StartFindingTheOwnerDead",
       [](HostProcess &owner, HostProcess &, HostProcess &next) {
         ASSERT_EQ(kStarted, owner.Call("start C"));
         ASSERT_EQ(kStarted, next.Call("start C"));
         owner.Kill();
       },
       "start C",
       [](HostProcess &, HostProcess &next, const std::string &) {
         EXPECT_EQ(Refused(-107), next.Call("start D"));
         EXPECT_EQ("1 C", Record(true));
         EXPECT_EQ("-107", next.Call("end"));
         EXPECT_EQ("0 -", Record(true));
         EXPECT_EQ("", Device());
         EXPECT_EQ("none", HoldersText(true));
         EXPECT_EQ(kStarted, next.Call("start D"));
         EXPECT_EQ(kSecondCopy, Device());
         EXPECT_EQ("0", next.Call("end"));
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(Points, AbandonedTest, testing::ValuesIn(AllCases()),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace sharing
