// What loading and unloading the library does on its own: COM is set up at
// load and torn down at unload, failures of the set-up are ignored, and an
// unload ends the copy still in use.
#include <objbase.h>

#include "single_fixture.h"

using namespace single;
using namespace vsstest;

namespace {

class LoadAndUnload : public testing::Test {
 protected:
  void SetUp() override {
    FakeVss_Reset();
    ClearFaults();
    EmulateDeviceStacking(false);
    ASSERT_TRUE(RemoveStrayExposureDevice());
  }
  void TearDown() override {
    ClearFaults();
    EXPECT_TRUE(library.Unload());
    RemoveStrayExposureDevice();
  }
  // A start and an end still work: the set-up's results do not stop them.
  void ExpectStartAndEndWork() {
    PathBuffer path;
    EXPECT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
    EXPECT_EQ(VSSSHARE_OK, library.End());
    EXPECT_EQ(Concat(StartConversation(), EndConversation()), FakeVss_LogLines());
  }
  VssShareLibrary library;
};

TEST_F(LoadAndUnload, ComIsSetUpAtLoadAndTornDownAtUnload) {
  ASSERT_TRUE(library.Load());
  std::vector<CallRecord> inits = Records("CoInitializeEx");
  ASSERT_EQ(1u, inits.size());
  EXPECT_EQ(0u, inits[0].Args[0]);
  EXPECT_EQ(static_cast<DWORD>(COINIT_MULTITHREADED), inits[0].Args[1]);

  std::vector<CallRecord> security = Records("CoInitializeSecurity");
  ASSERT_EQ(1u, security.size());
  const DWORD expected[9] = {0,  // no security descriptor
                             static_cast<DWORD>(-1),  // COM chooses the authentication services
                             0, 0, static_cast<DWORD>(RPC_C_AUTHN_LEVEL_PKT_PRIVACY),
                             static_cast<DWORD>(RPC_C_IMP_LEVEL_IDENTIFY), 0, static_cast<DWORD>(EOAC_NONE), 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(expected[i], security[0].Args[i]) << "argument " << i + 1;

  ExpectStartAndEndWork();
  EXPECT_EQ(1, CallCount("CoInitializeEx")) << "COM is set up once, at load";
  EXPECT_EQ(0, CallCount("CoUninitialize")) << "COM torn down while loaded";
  EXPECT_EQ(1, Balance().ComInits);
  ASSERT_TRUE(library.Unload());
  EXPECT_EQ(1, CallCount("CoUninitialize"));
  EXPECT_EQ(0, Balance().ComInits);
}

// A thread that already runs COM multithreaded answers S_FALSE, which still
// counts and must be balanced.
TEST_F(LoadAndUnload, ComAlreadyInitialisedIsStillBalanced) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(NULL, COINIT_MULTITHREADED)));
  ASSERT_TRUE(library.Load());
  std::vector<CallRecord> inits = Records("CoInitializeEx");
  ASSERT_EQ(1u, inits.size());
  EXPECT_EQ(static_cast<DWORD>(S_FALSE), inits[0].Result);
  ASSERT_TRUE(library.Unload());
  EXPECT_EQ(1, CallCount("CoUninitialize"));
  CoUninitialize();
}

TEST_F(LoadAndUnload, ComThatCouldNotBeInitialisedIsNotUninitialised) {
  ASSERT_TRUE(ArmFault("CoInitializeEx", 1, false, static_cast<DWORD>(RPC_E_CHANGED_MODE)));
  ASSERT_TRUE(library.Load()) << "a failed set-up must not fail the load";
  EXPECT_EQ(0, CallCount("CoInitializeSecurity")) << "security set without COM";
  ExpectStartAndEndWork();
  ASSERT_TRUE(library.Unload());
  EXPECT_EQ(0, CallCount("CoUninitialize"));
}

// Wine's CoInitializeSecurity always succeeds; the seam makes it fail.
TEST_F(LoadAndUnload, FailedSecuritySetUpStillUninitialises) {
  ASSERT_TRUE(ArmFault("CoInitializeSecurity", 1, false, static_cast<DWORD>(RPC_E_TOO_LATE)));
  ASSERT_TRUE(library.Load());
  std::vector<CallRecord> security = Records("CoInitializeSecurity");
  ASSERT_EQ(1u, security.size());
  EXPECT_TRUE(security[0].Faulted);
  ExpectStartAndEndWork();
  ASSERT_TRUE(library.Unload());
  EXPECT_EQ(1, CallCount("CoUninitialize"));
  EXPECT_EQ(0, Balance().ComInits);
}

// An unload gives back what the process still holds, like an end would.
TEST_F(LoadAndUnload, UnloadEndsTheCopyInUse) {
  ASSERT_TRUE(library.Load());
  PathBuffer path;
  ASSERT_EQ(VSSSHARE_OK, library.Start('C', path.Chars));
  ASSERT_TRUE(library.Unload());
  EXPECT_EQ(Concat(StartConversation(), EndConversation()), FakeVss_LogLines());
  EXPECT_EQ(L"", QueryExposureDevice());
  std::vector<CallRecord> definitions = Records("DefineDosDeviceW");
  ASSERT_EQ(2u, definitions.size());
  EXPECT_EQ(kExactRemoval, definitions[1].Args[0]);
  FakeVssCounters counters = Counters();
  EXPECT_EQ(0, counters.ComponentsLive);
  EXPECT_EQ(0, counters.SnapshotsLive);
  EXPECT_EQ(0, Balance().HeapBlocks);
  EXPECT_EQ(1, CallCount("CoUninitialize"));
}

}  // namespace
