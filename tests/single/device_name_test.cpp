// The device-object name the service reports for the copy: its first 14
// characters (the "\\?\GLOBALROOT" prefix) are dropped and the rest, which
// must be there and fit 261 characters, becomes the target of "0:". Either
// way the properties the service filled are given back.
#include "single_fixture.h"

using namespace single;
using namespace vsstest;

namespace {

const wchar_t kPrefix[] = L"\\\\?\\GLOBALROOT";

struct DeviceName {
  std::string Name;
  bool Null;            // the service hands back a null name
  std::wstring Device;  // the name it hands back otherwise
  bool Accepted;
};

void PrintTo(const DeviceName &name, std::ostream *out) { *out << name.Name; }

// A kernel device path of exactly `chars` characters.
std::wstring KernelPath(size_t chars) {
  std::wstring path = L"\\Device\\";
  path.resize(chars, L'x');
  return path;
}

std::string Narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

std::vector<DeviceName> AllDeviceNames() {
  std::wstring prefix(kPrefix);
  return {
      {"Null", true, L"", false},
      {"Empty", false, L"", false},
      {"ShorterThanThePrefix", false, prefix.substr(0, 13), false},
      {"OnlyThePrefix", false, prefix, false},
      {"OneCharacterAfterThePrefix", false, prefix + L"X", true},
      // The 14 characters are dropped whatever they are.
      {"AnyFirst14Characters", false, L"ABCDEFGHIJKLMN\\Device\\Elsewhere7", true},
      {"Longest", false, prefix + KernelPath(261), true},
      {"OneTooLong", false, prefix + KernelPath(262), false},
      {"FarTooLong", false, prefix + KernelPath(2000), false},
  };
}

class DeviceNames : public SingleProcessTest, public testing::WithParamInterface<DeviceName> {};

TEST_P(DeviceNames, AreCutToTheKernelPathOrRefused) {
  const DeviceName &name = GetParam();
  if (name.Null)
    FakeVss_SetDeviceNameNull();
  else
    ASSERT_EQ(0, FakeVss_SetDeviceName(name.Device.c_str()));
  PathBuffer path;
  int32_t result = library.Start('C', path.Chars);
  DWORD cause = GetLastError();

  std::vector<std::string> tail = {
      std::string("C1.GetSnapshotProperties({00000000-5A90-0000-0000-000000000001}) -> P1 ") +
          (name.Null ? "null" : "\"" + Narrow(name.Device) + "\""),
      "VssFreeSnapshotProperties(P1)"};
  if (!name.Accepted) tail.push_back("C1.Release -> 0");
  EXPECT_EQ(Splice(StartConversation(), 17, tail), FakeVss_LogLines());
  EXPECT_EQ(1, Counters().PropertiesFreed);

  if (!name.Accepted) {
    EXPECT_EQ(VSSSHARE_E_SHADOW_COPY_FAILED, result);
    EXPECT_EQ(VSSSHARE_CAUSE_BAD_DEVICE_NAME, cause);
    EXPECT_TRUE(path.Untouched());
    EXPECT_EQ(0, CallCount("DefineDosDeviceW"));
    EXPECT_EQ(0, Counters().BackupCompleteCalls);
    ExpectStatus(0, 0);
    ExpectNothingAlive();
    return;
  }
  ASSERT_EQ(VSSSHARE_OK, result);
  EXPECT_TRUE(path.HoldsExposureDevice());
  std::vector<CallRecord> definitions = Definitions();
  ASSERT_EQ(1u, definitions.size());
  EXPECT_EQ(name.Device.substr(14), definitions[0].Target);
  EXPECT_EQ(name.Device.substr(14), QueryExposureDevice());
  EXPECT_EQ(VSSSHARE_OK, library.End());
  ExpectNothingAlive();
}

INSTANTIATE_TEST_SUITE_P(Service, DeviceNames, testing::ValuesIn(AllDeviceNames()),
                         [](const testing::TestParamInfo<DeviceName> &info) { return info.param.Name; });

}  // namespace
