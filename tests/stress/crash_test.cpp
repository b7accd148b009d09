// Host processes killed (TerminateProcess) inside the service's slow steps
// and around unloads, and what the others find afterwards: nobody hangs (a
// killed process's mutex is abandoned, which counts as acquired), and the
// next start or end takes back what the dead process held (tests/recovery
// has the rules in detail). A "0:" definition outlives the process that made
// it (under Wine as on Windows); the repair removes a dead owner's.
//
// The stand-in keeps its counters in shared memory and never learns that a
// process died: objects of a killed process stay counted live. The checks
// below show exactly those, and nothing else, left over.
#include <windows.h>
#include <stdio.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakevss_control.h"
#include "host_process.h"
#include "test_helpers.h"

namespace {

using vsstest::HostProcess;

const DWORD kBlockWaitMs = 30000;  // guards against a hang only

std::string Str(long long value) { return std::to_string(value); }

// The global record, as "count letter".
std::string GlobalRecord() {
  vsstest::SharedRecordView r = vsstest::ReadSharedRecord(true);
  if (!r.Present) return "absent";
  return Str(r.Count) + " " + (r.Letter != 0 ? std::string(1, static_cast<char>(r.Letter)) : std::string("-"));
}

// What the stand-in counts as still alive.
std::string LiveServiceObjects() {
  FakeVssCounters c;
  FakeVss_GetCounters(&c);
  return "copies " + Str(c.SnapshotsLive) + ", requesters " + Str(c.ComponentsLive) + ", async " + Str(c.AsyncLive);
}

std::string Device() {
  std::wstring target = vsstest::QueryExposureDevice();
  return std::string(target.begin(), target.end());
}

const char kFirstCopyDevice[] = "\\Device\\HarddiskVolumeShadowCopy1";

class CrashTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeVss_Reset();
    ASSERT_TRUE(vsstest::RemoveStrayExposureDevice());
  }
  void TearDown() override {
    // A killed owner leaves "0:" defined; the next test starts without it.
    vsstest::RemoveStrayExposureDevice();
  }

  // A host with the library loaded and VSS_Init(1) done (global names).
  static std::unique_ptr<HostProcess> GlobalHost() {
    std::unique_ptr<HostProcess> host(new HostProcess("--no-hooks"));
    EXPECT_EQ("ok", host->Call("load"));
    EXPECT_EQ("0", host->Call("init 1"));
    return host;
  }

  static void KillHost(HostProcess *host) {
    host->Kill();
    EXPECT_EQ(9u, host->WaitExit());
  }
};

// The owner-to-be dies holding the mutex inside the service's slowest step.
// A process already waiting for the mutex gets it (abandoned counts as
// acquired) and makes its own copy; the record never counted the dead one.
TEST_F(CrashTest, KilledInsideDoSnapshotSetHoldingTheMutex_TheWaiterGetsTheMutexAndMakesItsCopy) {
  std::unique_ptr<HostProcess> dying = GlobalHost();
  std::unique_ptr<HostProcess> waiter = GlobalHost();
  std::unique_ptr<HostProcess> watcher = GlobalHost();

  ASSERT_EQ(0, FakeVss_SetFault(FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_BLOCK, 0, FAKEVSS_ONCE));
  dying->Send("start C");
  ASSERT_EQ(1, FakeVss_WaitBlocked(kBlockWaitMs));
  waiter->Send("start C");  // waits for the mutex the blocked start holds
  // VSS_Status takes no lock: it answers while the mutex is held.
  EXPECT_EQ("0 0 0", watcher->Call("status"));

  KillHost(dying.get());
  EXPECT_EQ("0 0:", waiter->ReadLine());
  EXPECT_EQ("1 C", GlobalRecord());
  EXPECT_EQ(kFirstCopyDevice, Device());  // the dead start made no copy
  // Left by the dead process: its requester object and DoSnapshotSet's async.
  EXPECT_EQ("copies 1, requesters 2, async 1", LiveServiceObjects());

  // Others go on normally: a join, ends, and a fresh start of another volume.
  EXPECT_EQ("0 0:", watcher->Call("start c"));
  EXPECT_EQ("0", watcher->Call("end"));
  EXPECT_EQ("0", waiter->Call("end"));
  EXPECT_EQ("0 -", GlobalRecord());
  EXPECT_EQ("", Device());
  EXPECT_EQ("0 0:", watcher->Call("start D"));
  EXPECT_EQ("0", watcher->Call("end"));
  EXPECT_EQ("copies 0, requesters 1, async 1", LiveServiceObjects());
}

// The owner dies in its unload while the service holds BackupComplete: "0:"
// was already removed, the record not yet updated. The process waiting for
// the mutex gets it abandoned, finds the owner dead and nobody else using its
// copy, and makes a copy of its own.
TEST_F(CrashTest, KilledWhileUnloadingInBackupComplete_TheWaiterMakesANewCopy) {
  std::unique_ptr<HostProcess> owner = GlobalHost();
  std::unique_ptr<HostProcess> other = GlobalHost();
  ASSERT_EQ("0 0:", owner->Call("start C"));

  ASSERT_EQ(0, FakeVss_SetFault(FAKEVSS_STEP_BACKUP_COMPLETE, FAKEVSS_FAULT_BLOCK, 0, FAKEVSS_ONCE));
  owner->Send("unload");
  ASSERT_EQ(1, FakeVss_WaitBlocked(kBlockWaitMs));
  other->Send("start C");  // waits for the mutex the unloading owner holds
  KillHost(owner.get());

  EXPECT_EQ("0 0:", other->ReadLine());
  EXPECT_EQ("1 C", GlobalRecord());
  EXPECT_EQ("\\Device\\HarddiskVolumeShadowCopy2", Device());
  // Left by the dead owner: its requester object (with the copy) and
  // BackupComplete's async.
  EXPECT_EQ("copies 2, requesters 2, async 1", LiveServiceObjects());
  EXPECT_EQ("0", other->Call("end"));
  EXPECT_EQ("0 -", GlobalRecord());
  EXPECT_EQ("", Device());
}

// A killed joined process no longer holds the owner's unload back: its end
// finds the joiner dead and tears the copy down, completing it.
TEST_F(CrashTest, KilledJoinedProcess_TheOwnersUnloadTearsDown) {
  std::unique_ptr<HostProcess> owner = GlobalHost();
  std::unique_ptr<HostProcess> joiner = GlobalHost();
  std::unique_ptr<HostProcess> watcher = GlobalHost();  // keeps the record readable
  ASSERT_EQ("0 0:", owner->Call("start C"));
  ASSERT_EQ("0 0:", joiner->Call("start c"));
  EXPECT_EQ("2 C", GlobalRecord());
  KillHost(joiner.get());

  EXPECT_EQ("2 C", GlobalRecord());
  EXPECT_EQ(kFirstCopyDevice, Device());
  EXPECT_EQ("ok", owner->Call("unload"));
  EXPECT_EQ("0 -", GlobalRecord());
  EXPECT_EQ("", Device());
  EXPECT_EQ("copies 0, requesters 0, async 0", LiveServiceObjects());
  FakeVssCounters c;
  FakeVss_GetCounters(&c);
  EXPECT_EQ(1, c.BackupCompleteCalls);
}

// A killed process that only had the objects open changes nothing; the last
// process to close them (killed or not) takes the section with it.
TEST_F(CrashTest, KilledIdleProcessesLeaveNothing_TheLastOneTakesTheRecordWithIt) {
  std::unique_ptr<HostProcess> first = GlobalHost();
  std::unique_ptr<HostProcess> second = GlobalHost();
  ASSERT_EQ("0 0:", first->Call("start C"));
  KillHost(second.get());
  EXPECT_EQ("1 C", GlobalRecord());
  EXPECT_EQ("0", first->Call("end"));
  EXPECT_EQ("0 -", GlobalRecord());
  KillHost(first.get());
  EXPECT_EQ("absent", GlobalRecord());
  EXPECT_EQ("", Device());
  EXPECT_EQ("copies 0, requesters 0, async 0", LiveServiceObjects());
}

}  // namespace
