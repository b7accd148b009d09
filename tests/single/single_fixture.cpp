#include "single_fixture.h"

#include <stdarg.h>
#include <stdio.h>

#include <algorithm>

namespace single {

bool PathBuffer::Untouched() const {
  for (wchar_t c : Chars)
    if (c != kSentinel) return false;
  return true;
}

bool PathBuffer::HoldsExposureDevice() const {
  if (Chars[0] != L'0' || Chars[1] != L':' || Chars[2] != 0) return false;
  // Starts at 3, just past the terminator, so a write into any of the last five elements is
  // noticed.
  for (size_t i = 3; i < sizeof Chars / sizeof Chars[0]; ++i)
    if (Chars[i] != kSentinel) return false;
  return true;
}

namespace {

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char *format, ...) {
  // Longer text is cut to 511 characters, since vsnprintf stays within the buffer and terminates
  // it.
  char text[512];
  va_list arguments;
  va_start(arguments, format);
  vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

// The lines of one asynchronous operation that finishes normally.
void AddAsync(std::vector<std::string> *lines, int components, const char *step, int async) {
  // Each operation takes exactly four lines; tests that cut a conversation at a fixed index rely
  // on this.
  lines->push_back(Format("C%d.%s -> A%d", components, step, async));
  lines->push_back(Format("A%d.Wait -> 0x00000000", async));
  lines->push_back(Format("A%d.QueryStatus -> 0x0004230A", async));
  lines->push_back(Format("A%d.Release -> 0", async));
}

}  // namespace

// Gives 19 lines, with the three asynchronous steps starting at indexes 3, 9 and 13. With
// components 2, firstAsync 4 and serial 2 they run as A4, A5 and A6 on C2, so a following end uses
// A7.
std::vector<std::string> StartConversation(char volume, int components, int firstAsync, int serial) {
  std::vector<std::string> lines;
  // The ids show the serial in hexadecimal but the device name shows it in decimal: 10 ends the id
  // in 00A and the device in 10.
  const std::string snapshotId = Format("{00000000-5A90-0000-0000-%012X}", serial);
  lines.push_back(Format("CreateVssBackupComponents -> C%d", components));
  lines.push_back(Format("C%d.InitializeForBackup(null) -> 0x00000000", components));
  // Not component-based, bootable system state, full backup, no partial files.
  lines.push_back(Format("C%d.SetBackupState(0,1,1,0) -> 0x00000000", components));
  AddAsync(&lines, components, "GatherWriterMetadata", firstAsync);
  lines.push_back(Format("C%d.StartSnapshotSet -> {00000000-5E70-0000-0000-%012X}", components, serial));
  // The null provider id lets the service choose the provider.
  lines.push_back(Format("C%d.AddToSnapshotSet(\"%c:\\\", {00000000-0000-0000-0000-000000000000}) -> %s",
                         components, volume, snapshotId.c_str()));
  AddAsync(&lines, components, "PrepareForBackup", firstAsync + 1);
  AddAsync(&lines, components, "DoSnapshotSet", firstAsync + 2);
  lines.push_back(Format("C%d.GetSnapshotProperties(%s) -> P%d \"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy%d\"",
                         components, snapshotId.c_str(), serial, serial));
  lines.push_back(Format("VssFreeSnapshotProperties(P%d)", serial));
  return lines;
}

std::vector<std::string> EndConversation(int components, int async) {
  std::vector<std::string> lines;
  AddAsync(&lines, components, "BackupComplete", async);
  lines.push_back(Format("C%d.Release -> 0", components));
  return lines;
}

std::vector<std::string> Splice(const std::vector<std::string> &lines, size_t count,
                                const std::vector<std::string> &tail) {
  // A count beyond the end keeps all the lines instead of running past them.
  std::vector<std::string> result(lines.begin(), lines.begin() + std::min(count, lines.size()));
  result.insert(result.end(), tail.begin(), tail.end());
  return result;
}

std::vector<std::string> Concat(const std::vector<std::string> &first, const std::vector<std::string> &second) {
  return Splice(first, first.size(), second);
}

std::wstring ShadowDevice(int copy) {
  wchar_t text[64];
  _snwprintf(text, 64, L"\\Device\\HarddiskVolumeShadowCopy%d", copy);
  // _snwprintf adds no terminator when the text fills the buffer.
  text[63] = 0;
  return text;
}

FakeVssCounters Counters() {
  FakeVssCounters counters;
  FakeVss_GetCounters(&counters);
  return counters;
}

void SingleProcessTest::SetUp() {
  FakeVss_Reset();
  vsstest::ClearFaults();
  vsstest::EmulateDeviceStacking(false);
  ASSERT_TRUE(vsstest::RemoveStrayExposureDevice()) << "\"0:\" is left from elsewhere";
  ASSERT_TRUE(library.Load());
  ASSERT_EQ(0u, FakeVss_LogLines().size()) << "loading the library must not talk to the service";
}

void SingleProcessTest::TearDown() {
  // Disarmed first, so that a fault the test never triggered cannot hit the unload.
  vsstest::ClearFaults();
  EXPECT_TRUE(library.Unload());
  vsstest::EmulateDeviceStacking(false);
  vsstest::RemoveStrayExposureDevice();
}

void SingleProcessTest::ExpectStatus(char letter, int32_t count) {
  // Neither starting value is one a test expects, so a Status that succeeds without writing its
  // outputs fails the comparisons.
  char statusLetter = '?';
  int32_t statusCount = -12345;
  EXPECT_EQ(VSSSHARE_OK, library.Status(&statusLetter, &statusCount));
  EXPECT_EQ(letter, statusLetter);
  EXPECT_EQ(count, statusCount);
}

void SingleProcessTest::ExpectNothingAlive() {
  FakeVssCounters counters = Counters();
  EXPECT_EQ(0, counters.ComponentsLive) << "a requester object was not released";
  EXPECT_EQ(0, counters.AsyncLive) << "an async object was not released";
  EXPECT_EQ(0, counters.SnapshotsLive) << "a shadow copy is still alive";
  EXPECT_EQ(0, vsstest::Balance().HeapBlocks) << "the library kept heap blocks";
  EXPECT_EQ(0, vsstest::Balance().UnknownReleases);
}

}  // namespace single
