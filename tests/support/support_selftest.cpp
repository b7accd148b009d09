// Shows that the test support works on the shipped library: the import-table
// seam, armed faults and their timing, hooks bound at load time, and the
// host-process driver.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <objbase.h>

#include <string>
#include <vector>

#include "fakevss_control.h"
#include "host_process.h"
#include "iat_patch.h"
#include "platform_faults.h"
#include "test_helpers.h"
#include "vssshare.h"

using namespace vsstest;

namespace {

BOOL WINAPI NotCloseHandle(HANDLE) { return FALSE; }

class SeamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeVss_Reset();
    ClearFaults();
    ASSERT_TRUE(RemoveStrayExposureDevice());
  }
  void TearDown() override {
    ClearFaults();
    EXPECT_TRUE(library.Unload());
  }
  VssShareLibrary library;
};

TEST_F(SeamTest, PatchesAndRestoresImportsByNameAndOrdinal) {
  ASSERT_TRUE(library.Load(false));
  HMODULE dll = library.Module;
  void *marker = reinterpret_cast<void *>(&NotCloseHandle);
  void *real = reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CloseHandle"));

  void *original = PatchImport(dll, "kernel32.DLL", "CloseHandle", marker);
  EXPECT_EQ(real, original);
  // Patching again hands back the marker: the entry really was rewritten.
  EXPECT_EQ(marker, PatchImport(dll, "KERNEL32", "CloseHandle", original));
  EXPECT_EQ(nullptr, PatchImport(dll, "kernel32", "CreateFileA", marker)) << "not imported";
  EXPECT_EQ(nullptr, PatchImport(dll, "user32", "CloseHandle", marker)) << "no such DLL";

  // The service's properties release is imported by ordinal only.
  void *byOrdinal = PatchImportByOrdinal(dll, "vssapi", 6, marker);
  ASSERT_NE(nullptr, byOrdinal);
  EXPECT_TRUE(RestoreImportByOrdinal(dll, "vssapi.dll", 6, byOrdinal));
  EXPECT_EQ(byOrdinal, PatchImportByOrdinal(dll, "vssapi", 6, byOrdinal));
}

// The lock wait is the first platform call of VSS_Start and VSS_End, so the
// documented -103 shows exactly which call an armed fault hit.
TEST_F(SeamTest, ArmedFaultHitsTheNthCallOrEveryCall) {
  ASSERT_TRUE(library.Load());
  ASSERT_EQ(VSSSHARE_OK, library.Init(VSSSHARE_MODE_LOCAL));
  wchar_t path[4] = {L'x', L'x', L'x', L'x'};

  ASSERT_TRUE(ArmFault("WaitForSingleObject", 2, false, ERROR_INVALID_HANDLE));
  EXPECT_EQ(VSSSHARE_E_NOT_STARTED, library.End());
  EXPECT_EQ(VSSSHARE_E_LOCK_FAILED, library.Start('C', path));
  EXPECT_EQ(L'x', path[0]) << "a refused start writes nothing";
  EXPECT_EQ(VSSSHARE_E_NOT_STARTED, library.End()) << "a one-shot fault is spent";

  ASSERT_TRUE(ArmFault("WaitForSingleObject", 1, true, ERROR_INVALID_HANDLE));
  EXPECT_EQ(VSSSHARE_E_LOCK_FAILED, library.End());
  EXPECT_EQ(VSSSHARE_E_LOCK_FAILED, library.End());
  ClearFaults();
  EXPECT_EQ(VSSSHARE_E_NOT_STARTED, library.End());

  EXPECT_EQ(6, CallCount("WaitForSingleObject"));
  std::vector<CallRecord> waits = Records("WaitForSingleObject");
  ASSERT_EQ(6u, waits.size());
  EXPECT_FALSE(waits[0].Faulted);
  EXPECT_TRUE(waits[1].Faulted);
  EXPECT_EQ(WAIT_FAILED, waits[1].Result);
  EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_HANDLE), waits[1].LastError);
  EXPECT_EQ(INFINITE, waits[0].Args[1]);
  // Waits that failed were not followed by a release of a mutex never held.
  EXPECT_EQ(3, CallCount("ReleaseMutex"));
  EXPECT_FALSE(ArmFault("NoSuchFunction", 1, false, 0));
  EXPECT_FALSE(ArmFault("CoUninitialize", 1, false, 0)) << "nothing to fail";
}

// DllMain's COM set-up runs inside LoadLibrary; the hooks see it because the
// loader bound the library's imports to them.
TEST_F(SeamTest, HooksBoundAtLoadSeeAndFailDllMainComSetUp) {
  ASSERT_TRUE(library.Load());
  std::vector<CallRecord> inits = Records("CoInitializeEx");
  ASSERT_EQ(1u, inits.size());
  EXPECT_EQ(static_cast<DWORD>(COINIT_MULTITHREADED), inits[0].Args[1]);
  EXPECT_EQ(1, CallCount("CoInitializeSecurity"));
  EXPECT_EQ(1, Balance().ComInits);
  ASSERT_TRUE(library.Unload());
  EXPECT_EQ(1, CallCount("CoUninitialize"));
  EXPECT_EQ(0, Balance().ComInits);

  ASSERT_TRUE(ArmFault("CoInitializeEx", 1, false, static_cast<DWORD>(RPC_E_CHANGED_MODE)));
  ASSERT_TRUE(library.Load());
  inits = Records("CoInitializeEx");
  ASSERT_EQ(1u, inits.size());
  EXPECT_TRUE(inits[0].Faulted);
  EXPECT_EQ(static_cast<DWORD>(RPC_E_CHANGED_MODE), inits[0].Result);
  EXPECT_EQ(0, CallCount("CoInitializeSecurity"));
  ASSERT_TRUE(library.Unload());
  EXPECT_EQ(0, CallCount("CoUninitialize")) << "COM was never initialised";
}

TEST_F(SeamTest, FailedDefinitionOfTheDeviceFailsTheStart) {
  ASSERT_TRUE(library.Load());
  ASSERT_EQ(VSSSHARE_OK, library.Init(VSSSHARE_MODE_LOCAL));
  ASSERT_TRUE(ArmFault("DefineDosDeviceW", 1, false, ERROR_ACCESS_DENIED));
  wchar_t path[4] = {L'x', L'x', L'x', L'x'};
  EXPECT_EQ(VSSSHARE_E_DEVICE_FAILED, library.Start('C', path));
  EXPECT_EQ(L'x', path[0]);
  EXPECT_EQ(L"", QueryExposureDevice());
  std::vector<CallRecord> defines = Records("DefineDosDeviceW");
  ASSERT_EQ(1u, defines.size());
  EXPECT_TRUE(defines[0].Faulted);
  EXPECT_EQ(static_cast<DWORD>(DDD_RAW_TARGET_PATH), defines[0].Args[0]);
  EXPECT_EQ(L"0:", defines[0].DeviceName);
  EXPECT_EQ(L"\\Device\\HarddiskVolumeShadowCopy1", defines[0].Target);
}

// A process that works alone (an unknown init mode) and starts again
// defines "0:" for its new copy over its first one: Windows stacks the two
// definitions, which the emulation reproduces under Wine, and every process
// sees the top one. When the first copy has ended, no end lets its
// definition come back.
TEST(DeviceStacking, EmulationStacksDefinitionsAcrossProcesses) {
  FakeVss_Reset();
  ASSERT_TRUE(RemoveStrayExposureDevice());
  HostProcess first, second;
  for (HostProcess *host : {&first, &second}) {
    ASSERT_EQ("ok", host->Call("stack-devices 1"));
    ASSERT_EQ("ok", host->Call("load"));
    ASSERT_EQ("0", host->Call("init 99"));
  }
  ASSERT_EQ("0 0:", first.Call("start C"));
  std::wstring firstTarget = QueryExposureDevice();
  ASSERT_EQ("0 0:", first.Call("start C"));
  std::wstring secondTarget = QueryExposureDevice();
  EXPECT_NE(firstTarget, secondTarget);
  EXPECT_EQ(std::string(secondTarget.begin(), secondTarget.end()), second.Call("query"));
  EXPECT_EQ("0", first.Call("end"));
  EXPECT_EQ(L"", QueryExposureDevice()) << "the first copy's definition came back";
  EXPECT_EQ("none", second.Call("query"));
}

TEST(HostDriver, RoundTripsCommands) {
  FakeVss_Reset();
  ASSERT_TRUE(RemoveStrayExposureDevice());
  HostProcess host;
  EXPECT_EQ("error not-loaded", host.Call("init 0"));
  ASSERT_EQ("ok", host.Call("load"));
  EXPECT_EQ("error already-loaded", host.Call("load"));
  EXPECT_EQ(std::to_string(host.Pid()), host.Call("pid"));
  EXPECT_EQ("0", host.Call("init 0"));
  EXPECT_EQ("0 0 0", host.Call("status"));
  EXPECT_EQ("0 0", host.Call("record local"));
  EXPECT_TRUE(ReadSharedRecord(false).Present) << "the host keeps the record alive";
  EXPECT_EQ("-4", host.Call("end"));
  EXPECT_EQ("ok", host.Call("fault WaitForSingleObject 1 0 6"));
  EXPECT_EQ("-103 -", host.Call("start C"));
  EXPECT_EQ("-1 -", host.Call("start #0"));
  EXPECT_EQ("-1", host.Call("start-null c"));
  EXPECT_EQ("2", host.Call("calls WaitForSingleObject"));
  EXPECT_EQ("none", host.Call("query"));
  EXPECT_EQ("error function", host.Call("fault NoSuchFunction 1 0 0"));
  EXPECT_EQ("error unknown", host.Call("frobnicate"));
  EXPECT_EQ("ok", host.Call("unload"));
  EXPECT_EQ("error not-loaded", host.Call("status"));
}

TEST(HostDriver, ExitAndKillEndTheHostWithTheirCodes) {
  HostProcess exiting;
  ASSERT_EQ("ok", exiting.Call("load"));
  exiting.Send("exit 7");
  EXPECT_EQ(7u, exiting.WaitExit());
  EXPECT_EQ(HostProcess::kExited, exiting.ReadLine(10000));

  HostProcess killed;
  ASSERT_EQ("ok", killed.Call("load"));
  killed.Send("kill");
  EXPECT_EQ(9u, killed.WaitExit());
  EXPECT_EQ(HostProcess::kExited, killed.Call("pid"));
}

// A host that stops answering fails the test and is killed instead of
// hanging it: here one held inside the service's snapshot step.
TEST(HostDriver, SilentHostFailsTheReadAndIsKilled) {
  FakeVss_Reset();
  ASSERT_TRUE(RemoveStrayExposureDevice());
  HostProcess host;
  ASSERT_EQ("ok", host.Call("load"));
  ASSERT_EQ(0, FakeVss_SetFault(FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_BLOCK, 0, FAKEVSS_ONCE));
  host.Send("start C");
  ASSERT_EQ(1, FakeVss_WaitBlocked(30000));
  std::string reply;
  EXPECT_NONFATAL_FAILURE(reply = host.ReadLine(200), "gave no line");
  EXPECT_EQ(HostProcess::kTimedOut, reply);
  EXPECT_EQ(9u, host.WaitExit());
  FakeVss_Reset();
}

}  // namespace
