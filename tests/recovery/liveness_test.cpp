// A holder is judged dead only on proof that its process has ended: the
// named object its process alone holds is gone. Nothing else counts: not the
// exit of the thread that started, not a child still running after its
// parent was killed (it inherits nothing that keeps the proof), not an
// answer that proves nothing (access denied, as another account gets), and
// not a process that happens to have the id an entry names.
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

// Another account may be refused the open of a proof; that proves nothing.
// Under Wine every process runs as one account, so the refusal is injected.
TEST_F(LivenessTest, AccessDeniedToTheProofCountsAsAlive) {
  HostProcess &owner = Host("1");
  HostProcess &other = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  Kill(owner);
  ASSERT_EQ("ok", other.Call("fault OpenEventA 1 1 5"));  // ERROR_ACCESS_DENIED, every call
  EXPECT_EQ(kStarted, other.Call("start C")) << "joined: the owner cannot be proven dead";
  EXPECT_EQ(Refused(-2), other.Call("start D"));
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ("0", other.Call("end"));

  ASSERT_EQ("ok", other.Call("clear-faults"));
  EXPECT_EQ(kStarted, other.Call("start D")) << "now proven dead";
  EXPECT_EQ("1 D", Record(true));
  EXPECT_EQ("0", other.Call("end"));
}

// An entry that names a running process but not its proof was left by a
// process that died and whose id was given to another: it is dead.
TEST_F(LivenessTest, EntryNamingALiveProcessWithAnotherProofIsDead) {
  HostProcess &owner = Host("1");
  HostProcess &bystander = Host("1");  // alive, holds nothing; its id is "reused"
  ASSERT_EQ(kStarted, owner.Call("start C"));
  Holder ghost = {};
  ghost.ProcessId = bystander.Pid();
  ghost.Proof = 0x12345678;
  ghost.Shares = 1;
  ASSERT_TRUE(WriteHolder(true, recovery::kHolderSlots - 1, ghost));
  ASSERT_TRUE(vsstest::WriteSharedRecord(true, 2, 'C'));

  EXPECT_EQ("0", owner.Call("end")) << "the ghost's share does not hold the owner back";
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("none", HoldersText(true));
}

// A full table refuses no start: a process that finds no free slot counts
// itself in directly, as an older build does, and out again the same way.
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
    filler.Proof = 0xF0000000u + slot;
    std::string name = recovery::ProofName(true, filler.ProcessId, filler.Proof);
    proofs.push_back(CreateEventA(NULL, TRUE, FALSE, name.c_str()));
    ASSERT_TRUE(proofs.back() != NULL);
    ASSERT_TRUE(WriteHolder(true, slot, filler));
  }
  HostProcess &joiner = Host("1");
  EXPECT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  for (int slot = 0; slot < recovery::kHolderSlots; ++slot) WriteHolder(true, slot, Holder());
  for (HANDLE proof : proofs) CloseHandle(proof);
}

}  // namespace
}  // namespace sharing
