// Long use in one process: many start/end cycles on one load, and many
// load/unload cycles, must leave nothing behind. What the library took is
// counted through the import-table seam (handles, views, heap blocks, COM
// initialisations) and through the stand-in's counters (requester and async
// objects, shadow copies); Wine's GetProcessHandleCount always reports 0, so
// it cannot say anything here. The named objects are also looked up by name
// after each unload: a handle kept anywhere would keep them alive.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakevss_control.h"
#include "platform_faults.h"
#include "robust_support.h"
#include "test_helpers.h"
#include "vssshare.h"

namespace {

using robust::Describe;
using robust::ServiceLive;
using vsstest::Balance;
using vsstest::ResourceBalance;
using vsstest::VssShareLibrary;

const int kStartEndCycles = 10000;
const int kLoadCycles = 1000;

// The cycles run in chunks, each a test of its own in a process of its own,
// so that the suite can run the chunks side by side. Cycles keep their
// numbers from one long run, and the chunks together run every one of them;
// each chunk is large enough for a leak of anything per cycle to show many
// times over.
struct Chunk {
  int First;
  int Count;
};

std::vector<Chunk> Chunks(int cycles, int chunks) {
  std::vector<Chunk> all;
  for (int i = 0; i < chunks; ++i) {
    int first = cycles * i / chunks;
    all.push_back(Chunk{first, cycles * (i + 1) / chunks - first});
  }
  return all;
}

std::string ChunkName(const testing::TestParamInfo<Chunk> &info) {
  return "cycles_" + std::to_string(info.param.First) + "_to_" +
         std::to_string(info.param.First + info.param.Count - 1);
}

std::string Text(const ResourceBalance &b) {
  return "handles " + robust::Str(b.Handles) + ", views " + robust::Str(b.Views) + ", heap blocks " +
         robust::Str(b.HeapBlocks) + ", COM inits " + robust::Str(b.ComInits) + ", unknown releases " +
         robust::Str(b.UnknownReleases);
}

// Run time goes to the test's output (not checked: a slow machine is no fault).
class Stopwatch {
 public:
  explicit Stopwatch(const std::string &what) : What(what), Begin(std::chrono::steady_clock::now()) {}
  ~Stopwatch() {
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Begin).count();
    std::printf("[ timing   ] %s: %.1f s\n", What.c_str(), seconds);
  }

 private:
  const std::string What;
  std::chrono::steady_clock::time_point Begin;
};

class LongUseTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeVss_Reset();
    vsstest::ClearFaults();
    ASSERT_TRUE(vsstest::RemoveStrayExposureDevice());
  }
  void TearDown() override { vsstest::RemoveStrayExposureDevice(); }
};

class StartEndCycles : public LongUseTest, public testing::WithParamInterface<Chunk> {};
class LoadUnloadCycles : public LongUseTest, public testing::WithParamInterface<Chunk> {};

// Every fourth cycle starts twice (the second start joins the process's own
// copy) so that the joined share's bookkeeping runs as often as the owner's.
TEST_P(StartEndCycles, OnOneLoadLeaveNothingBehind) {
  const Chunk chunk = GetParam();
  VssShareLibrary library;
  ASSERT_TRUE(library.Load());
  ASSERT_EQ(VSSSHARE_OK, library.Init(VSSSHARE_MODE_LOCAL));
  // The mutex, the record and the holder entries beside it with their views, COM.
  const ResourceBalance loaded = Balance();
  ASSERT_EQ(3, loaded.Handles);
  ASSERT_EQ(2, loaded.Views);
  ASSERT_EQ(0, loaded.HeapBlocks);

  int twice = 0;
  {
    Stopwatch watch(std::to_string(chunk.Count) + " start/end cycles");
    for (int cycle = chunk.First; cycle < chunk.First + chunk.Count; ++cycle) {
      wchar_t path[4] = {L'x', L'x', L'x', L'x'};
      ASSERT_EQ(VSSSHARE_OK, library.Start('C', path)) << "cycle " << cycle;
      if (cycle % 4 == 0) {
        ++twice;
        ASSERT_EQ(VSSSHARE_OK, library.Start('c', path)) << "cycle " << cycle;
        ASSERT_EQ(VSSSHARE_OK, library.End()) << "cycle " << cycle;
      }
      ASSERT_EQ(VSSSHARE_OK, library.End()) << "cycle " << cycle;
      // A cheap look at the heap each time shows the first cycle that leaks.
      ASSERT_EQ(0, Balance().HeapBlocks) << "cycle " << cycle;
    }
  }

  // Only what the load took stays taken: each cycle's holder slot, and its
  // proof of life, went with its last share, and its copy's use with the
  // copy.
  ResourceBalance after = Balance();
  EXPECT_EQ(Text(loaded), Text(after));
  EXPECT_EQ(2 * chunk.Count, vsstest::CallCount("CreateEventA"));
  robust::LiveObjects live = ServiceLive();
  EXPECT_EQ("requesters 0, async 0, copies 0", Describe(live));
  FakeVssCounters counters;
  FakeVss_GetCounters(&counters);
  EXPECT_EQ(chunk.Count, counters.ComponentsCreated) << "a joined start makes no copy";
  EXPECT_EQ(chunk.Count, counters.SnapshotsMade);
  EXPECT_EQ(counters.PropertiesFilled, counters.PropertiesFreed);
  EXPECT_EQ(chunk.Count, counters.BackupCompleteCalls);
  EXPECT_EQ(chunk.Count, vsstest::CallCount("HeapAlloc"));
  EXPECT_EQ(2 * (chunk.Count + twice), vsstest::CallCount("WaitForSingleObject"));
  EXPECT_EQ(vsstest::CallCount("WaitForSingleObject"), vsstest::CallCount("ReleaseMutex"));

  vsstest::SharedRecordView record = vsstest::ReadSharedRecord(false);
  ASSERT_TRUE(record.Present);
  EXPECT_EQ(0u, record.Count);
  EXPECT_EQ(0, record.Letter);
  EXPECT_EQ("", robust::Device());
  EXPECT_TRUE(robust::MutexFree(false));

  ASSERT_TRUE(library.Unload());
  after = Balance();
  EXPECT_EQ(Text(ResourceBalance{0, 0, 0, 0, 0}), Text(after));
  EXPECT_FALSE(robust::MutexExists(false));
  EXPECT_FALSE(robust::SectionExists(false));
}

// Each cycle loads the library, sets it up and starts a copy. Half of the
// cycles end the copy, the other half leave it to the unload, which must end
// it just as completely.
TEST_P(LoadUnloadCycles, LeaveNothingBehind) {
  const Chunk chunk = GetParam();
  Stopwatch watch(std::to_string(chunk.Count) + " load/unload cycles");
  for (int cycle = chunk.First; cycle < chunk.First + chunk.Count; ++cycle) {
    VssShareLibrary library;
    ASSERT_TRUE(library.Load()) << "cycle " << cycle;
    ASSERT_EQ(VSSSHARE_OK, library.Init(cycle % 3 == 2 ? VSSSHARE_MODE_GLOBAL : VSSSHARE_MODE_LOCAL));
    wchar_t path[4] = {L'x', L'x', L'x', L'x'};
    ASSERT_EQ(VSSSHARE_OK, library.Start('D', path)) << "cycle " << cycle;
    if (cycle % 2 == 0) {
      ASSERT_EQ(VSSSHARE_OK, library.End()) << "cycle " << cycle;
    }
    ASSERT_TRUE(library.Unload()) << "cycle " << cycle << ": the module stays mapped";

    ASSERT_EQ(Text(ResourceBalance{0, 0, 0, 0, 0}), Text(Balance())) << "cycle " << cycle;
    ASSERT_EQ("requesters 0, async 0, copies 0", Describe(ServiceLive())) << "cycle " << cycle;
    ASSERT_EQ("", robust::Device()) << "cycle " << cycle;
    ASSERT_FALSE(robust::MutexExists(false) || robust::MutexExists(true)) << "cycle " << cycle;
    ASSERT_FALSE(robust::SectionExists(false) || robust::SectionExists(true)) << "cycle " << cycle;
  }
  FakeVssCounters counters;
  FakeVss_GetCounters(&counters);
  EXPECT_EQ(chunk.Count, counters.SnapshotsMade);
  EXPECT_EQ(chunk.Count, counters.BackupCompleteCalls);
  EXPECT_EQ(counters.PropertiesFilled, counters.PropertiesFreed);
}

INSTANTIATE_TEST_SUITE_P(TenThousand, StartEndCycles, testing::ValuesIn(Chunks(kStartEndCycles, 10)), ChunkName);
INSTANTIATE_TEST_SUITE_P(Thousand, LoadUnloadCycles, testing::ValuesIn(Chunks(kLoadCycles, 4)), ChunkName);

}  // namespace
