// What the single-process tests share: a fresh load of the shipped library
// per test (with the platform hooks in place), a clean stand-in service, and
// the conversation a start and an end are expected to have with it.
#ifndef VSSSHARE_SINGLE_FIXTURE_H
#define VSSSHARE_SINGLE_FIXTURE_H

#include <gtest/gtest.h>
#include <windows.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "fakevss_control.h"
#include "platform_faults.h"
#include "test_helpers.h"
#include "vssshare.h"

namespace single {

// The failure code the stand-in's faults use unless a case says otherwise.
const long kFailure = static_cast<long>(0x80042302L);  // VSS_E_UNEXPECTED
const char kFailureText[] = "0x80042302";
// How an owner's end removes its "0:": exactly the definition to its copy's
// device, so that one someone else made since stays.
const DWORD kExactRemoval = DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH;

// A devicePath buffer filled with a value the library never writes, so that
// any write shows, including one past the three characters it may write.
struct PathBuffer {
  static const wchar_t kSentinel = 0xBEEF;
  wchar_t Chars[8];
  PathBuffer() { Fill(); }
  void Fill() {
    for (wchar_t &c : Chars) c = kSentinel;
  }
  bool Untouched() const;
  // Exactly L"0:" and its terminator, nothing after them.
  bool HoldsExposureDevice() const;
};

// The stand-in's log for a successful start of `volume` as the
// `components`-th requester object; its async objects are A<firstAsync> to
// A<firstAsync + 2>, and `serial` numbers the set id, snapshot id, properties
// and the default device name (all 1 for the first start after a reset).
std::vector<std::string> StartConversation(char volume = 'C', int components = 1, int firstAsync = 1,
                                           int serial = 1);
// The log for the end of requester object C<components> whose completion runs
// as A<async>.
std::vector<std::string> EndConversation(int components = 1, int async = 4);
// The first `count` lines of `lines`, followed by `tail`.
std::vector<std::string> Splice(const std::vector<std::string> &lines, size_t count,
                                const std::vector<std::string> &tail);
std::vector<std::string> Concat(const std::vector<std::string> &first, const std::vector<std::string> &second);

// The kernel device the stand-in names its n-th copy by, as "0:" must show it.
std::wstring ShadowDevice(int copy);

FakeVssCounters Counters();

class SingleProcessTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Status as VSS_Status reports it.
  void ExpectStatus(char letter, int32_t count);
  // No requester object, async operation or shadow copy of the service is
  // alive, and every heap block the library took is given back.
  void ExpectNothingAlive();
  // DefineDosDeviceW calls the library made since the load.
  std::vector<vsstest::CallRecord> Definitions() { return vsstest::Records("DefineDosDeviceW"); }

  vsstest::VssShareLibrary library;
};

}  // namespace single

#endif
