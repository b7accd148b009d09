// The requester binds the Windows XP layout of the shadow copy service's
// interfaces; later editions order those methods differently, so calling
// them would call the wrong methods. A start that would make a copy on any
// other edition is refused before anything is asked of the service; joining
// a copy that an XP process made does not drive the service and still works.
//
// Wine reports the version its prefix is told to: the build's prefix says
// Windows XP, and each refused edition here is given to one copy of the
// host program through Wine's per-program setting
// (HKCU\Software\Wine\AppDefaults\<program>\Version). A 32-bit process on
// 64-bit Windows cannot be had in a 32-bit prefix: the seam makes
// IsWow64Process say so instead.
#include <windows.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fakevss_control.h"
#include "host_process.h"
#include "test_helpers.h"
#include "vssshare.h"

namespace {

using vsstest::HostProcess;

const char kUnsupported[] = "0x00000032";  // ERROR_NOT_SUPPORTED

struct Edition {
  const char *Name;
  const char *WineVersion;  // Wine's name for it
};

void PrintTo(const Edition &edition, std::ostream *out) { *out << edition.Name; }

const Edition kRefusedEditions[] = {
    {"Server2003", "win2003"},
    {"Vista", "vista"},
    {"Windows7", "win7"},
    {"Windows10", "win10"},
};

extern "C" LONG NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW version);

std::string AppDefaultsKey(const std::wstring &program) {
  return "Software\\Wine\\AppDefaults\\" + std::string(program.begin(), program.end());
}

// A copy of vsshost.exe under its own name, which Wine runs as `version`.
class HostOnEdition {
 public:
  HostOnEdition(const Edition &edition)
      : Program(L"vsshost-" + std::wstring(edition.WineVersion, edition.WineVersion + strlen(edition.WineVersion)) +
                L".exe") {
    EXPECT_TRUE(CopyFileW(vsstest::BesideThisProgram(L"vsshost.exe").c_str(),
                          vsstest::BesideThisProgram(Program.c_str()).c_str(), FALSE));
    HKEY key = NULL;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, AppDefaultsKey(Program).c_str(), 0, NULL, 0,
                                             KEY_SET_VALUE, NULL, &key, NULL));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Version", 0, REG_SZ,
                                            reinterpret_cast<const BYTE *>(edition.WineVersion),
                                            static_cast<DWORD>(strlen(edition.WineVersion) + 1)));
    RegCloseKey(key);
    Host.reset(new HostProcess("", Program.c_str()));
  }
  ~HostOnEdition() {
    Host.reset();
    RegDeleteKeyA(HKEY_CURRENT_USER, AppDefaultsKey(Program).c_str());
    DeleteFileW(vsstest::BesideThisProgram(Program.c_str()).c_str());
  }
  HostProcess &operator*() { return *Host; }

 private:
  std::wstring Program;
  std::unique_ptr<HostProcess> Host;
};

class EditionTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeVss_Reset();
    ASSERT_TRUE(vsstest::RemoveStrayExposureDevice());
  }
  void TearDown() override {
    FakeVss_Reset();
    vsstest::RemoveStrayExposureDevice();
  }

  // A refused start: -101 with ERROR_NOT_SUPPORTED, nothing asked of the
  // service, nothing taken, nothing defined, the process not started.
  static void ExpectRefusedStart(HostProcess &host) {
    EXPECT_EQ("-101 -", host.Call("start C"));
    EXPECT_EQ(kUnsupported, host.Call("error"));
    EXPECT_TRUE(FakeVss_LogLines().empty()) << "the service was called";
    EXPECT_EQ("0", host.Call("calls HeapAlloc"));
    EXPECT_EQ("0 0 0 1 0", host.Call("balance")) << "handles views heap COM unknown";
    EXPECT_EQ("none", host.Call("query"));
    EXPECT_EQ("-4", host.Call("end"));
  }
};

TEST_F(EditionTest, TheTestPrefixReportsWindowsXp) {
  RTL_OSVERSIONINFOW version;
  memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_EQ(0, RtlGetVersion(&version));
  EXPECT_EQ(5u, version.dwMajorVersion);
  EXPECT_EQ(1u, version.dwMinorVersion);
  EXPECT_EQ(static_cast<DWORD>(VER_PLATFORM_WIN32_NT), version.dwPlatformId);
}

class RefusedEdition : public EditionTest, public testing::WithParamInterface<Edition> {};

TEST_P(RefusedEdition, MakesNoCopyButJoinsOneMadeOnXp) {
  HostOnEdition later(GetParam());
  HostProcess &host = *later;
  ASSERT_EQ("ok", host.Call("load"));
  ExpectRefusedStart(host);

  // Joining drives no service interface: it works beside an XP owner.
  HostProcess owner;
  ASSERT_EQ("ok", owner.Call("load"));
  ASSERT_EQ("0", owner.Call("init 1"));
  ASSERT_EQ("0", host.Call("init 1"));
  ASSERT_EQ("0 0:", owner.Call("start C"));
  EXPECT_EQ("0 0:", host.Call("start C"));
  EXPECT_EQ("0 67 2", host.Call("status"));
  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ("0", host.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 0 0", host.Call("status"));
}

INSTANTIATE_TEST_SUITE_P(LaterThanXp, RefusedEdition, testing::ValuesIn(kRefusedEditions),
                         [](const testing::TestParamInfo<Edition> &info) { return std::string(info.param.Name); });

TEST_F(EditionTest, XpUnderWow64IsRefused) {
  HostProcess host;
  ASSERT_EQ("ok", host.Call("load"));
  ASSERT_EQ("ok", host.Call("wow64 1"));
  ExpectRefusedStart(host);
  ASSERT_EQ("ok", host.Call("wow64 0"));
  EXPECT_EQ("0 0:", host.Call("start C"));
  EXPECT_EQ("0", host.Call("end"));
}

}  // namespace
