// A holder is judged dead only on proof that nobody holds its slot any
// more: the named object of that slot, which its holder alone keeps open,
// is gone. Nothing else counts: not the exit of the thread that started,
// not a child still running after its parent was killed (it inherits
// nothing that keeps the proof), not an answer that proves nothing (access
// denied, as another account gets), and not the process id an entry names.
#include "sharing_fixture.h"

#include "holder_view.h"

namespace sharing {
namespace {

using recovery::Holder;
using recovery::HoldersText;
using recovery::ReadHolders;
using recovery::WriteHolder;
using vsstest::HostProcess;

class LivenessTest : public SharingTest {};

TEST_F(LivenessTest, HoldersWhoseStartingThreadsExitedAreAlive) {
  HostProcess &owner = Host("1");
  HostProcess &joiner = Host("1");
  HostProcess &other = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start-thread C"));
  ASSERT_EQ(kStarted, joiner.Call("start-thread C"));
  EXPECT_EQ(kStarted, other.Call("start C")) << "the owner is alive: its copy is joined";
  EXPECT_EQ(Refused(-2), other.Call("start D"));
  EXPECT_EQ("0", other.Call("end"));
  EXPECT_EQ("-5", owner.Call("end")) << "the joiner is alive";
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ(1, Counters().ComponentsCreated);
}

TEST_F(LivenessTest, ChildStillRunningDoesNotKeepItsKilledParentAlive) {
  HostProcess &owner = Host("1");
  HostProcess &next = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  DWORD child = static_cast<DWORD>(atol(owner.Call("spawn-child").c_str()));
  ASSERT_NE(0u, child);
  HANDLE childProcess = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, child);
  ASSERT_TRUE(childProcess != NULL);
  Kill(owner);
  EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(childProcess, 0)) << "the child runs on";

  EXPECT_EQ(kStarted, next.Call("start C")) << "the owner is dead: a new copy is made";
  EXPECT_EQ(kSecondCopy, Device());
  EXPECT_EQ(Pid(next) + ":1:made", HoldersText(true));
  EXPECT_EQ("0", next.Call("end"));
  TerminateProcess(childProcess, 0);
  WaitForSingleObject(childProcess, 10000);
  CloseHandle(childProcess);
}

// Another account may be refused the open of a proof; that proves nothing,
// and the killed owner's entry stays. Its copy's device is gone all the
// same, which the kernel says: the copy has ended, so nothing joins it and
// nothing is made while its owner's share is counted.
// Under Wine every process runs as one account, so the refusal is injected.
TEST_F(LivenessTest, AccessDeniedToTheProofCountsAsAlive) {
  HostProcess &owner = Host("1");
  HostProcess &other = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  const std::string holders = HoldersText(true);
  Kill(owner);
  ASSERT_EQ("ok", other.Call("fault OpenEventA 1 1 5"));  // ERROR_ACCESS_DENIED, every call
  EXPECT_EQ(Refused(-107), other.Call("start C")) << "the owner cannot be proven dead, its copy can";
  EXPECT_EQ(Refused(-107), other.Call("start D"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(holders, HoldersText(true));

  ASSERT_EQ("ok", other.Call("clear-faults"));
  EXPECT_EQ(kStarted, other.Call("start D")) << "now proven dead";
  EXPECT_EQ("1 D", Record(true));
  EXPECT_EQ("0", other.Call("end"));
}

// An entry that names a running process but whose slot nobody holds was
// left by a process that died and whose id was given to another, or was
// written by someone: either way nobody holds it.
TEST_F(LivenessTest, EntryNamingALiveProcessWithoutItsSlotIsDead) {
  HostProcess &owner = Host("1");
  HostProcess &bystander = Host("1");  // alive, holds nothing; its id is "reused"
  ASSERT_EQ(kStarted, owner.Call("start C"));
  Holder ghost = {};
  ghost.ProcessId = bystander.Pid();
  ghost.Shares = 1;
  ASSERT_TRUE(WriteHolder(true, recovery::kHolderSlots - 1, ghost));
  ASSERT_TRUE(vsstest::WriteSharedRecord(true, 2, 'C'));

  EXPECT_EQ("0", owner.Call("end")) << "the ghost's share does not hold the owner back";
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("none", HoldersText(true));
}

// A full table refuses no start: a process that finds no free slot counts
// itself in directly, as an older build does, and out again the same way.
// The owner's last end waits for the users of its copy, with a slot or
// without one, and for nobody else: the holders of every other slot, alive
// as they are, do not use its copy.
TEST_F(LivenessTest, FullTableRefusesNoStart) {
  HostProcess &owner = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  // Every other slot names this test process with a proof it really holds.
  std::vector<HANDLE> proofs;
  std::vector<Holder> table = ReadHolders(true);
  ASSERT_EQ(static_cast<size_t>(recovery::kHolderSlots), table.size());
  for (int slot = 0; slot < recovery::kHolderSlots; ++slot) {
    if (table[slot].ProcessId != 0) continue;
    Holder filler = {};
    filler.ProcessId = GetCurrentProcessId();
    proofs.push_back(CreateEventA(NULL, TRUE, FALSE, recovery::ProofName(true, slot).c_str()));
    ASSERT_TRUE(proofs.back() != NULL);
    ASSERT_TRUE(WriteHolder(true, slot, filler));
  }
  HostProcess &joiner = Host("1");
  EXPECT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ("2 C", Record(true));
  for (const Holder &entry : ReadHolders(true)) EXPECT_NE(joiner.Pid(), entry.ProcessId) << "the joiner has no slot";
  EXPECT_EQ("-5", owner.Call("end")) << "the joiner without a slot uses the copy";
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ("0", owner.Call("end")) << "the slots' holders do not use its copy";
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ(0, Counters().SnapshotsLive);
  for (HANDLE proof : proofs) CloseHandle(proof);
}

}  // namespace
}  // namespace sharing
