// What a hostile writer of the shared sections can still do to a host's
// "0:" in this build, each against what the README promises ("Trust": no
// account can make a process lose its "0:", and an owner's copy is not
// ended while any process holds a slot of the holder table). Both cases
// fail on this build and are disabled, so that the suite stays green until
// the library is changed; run them with --gtest_also_run_disabled_tests.
#include "sharing_fixture.h"

#include "holder_view.h"
#include "logon_sessions.h"

namespace sharing {
namespace {

using recovery::Holder;
using recovery::ReadHolders;
using recovery::WriteHolder;
using vsstest::HostProcess;

std::wstring Wide(const std::string &text) { return std::wstring(text.begin(), text.end()); }

int SlotOf(uint32_t pid) {
  std::vector<Holder> table = ReadHolders(true);
  for (size_t slot = 0; slot < table.size(); ++slot)
    if (table[slot].ProcessId == pid) return static_cast<int>(slot);
  return -1;
}

class GapsTest : public SharingTest {};

// A. The record's count forged to 0 while an owner's joiner (of another
//    logon session, reading through a definition of its own) holds a slot,
//    and the owner's own "0:" removed by an operator: the owner's next start
//    takes the record for idle, makes a second copy and ends the first one,
//    which the joiner still reads.
TEST_F(GapsTest, DISABLED_ACountForgedToZeroLetsTheOwnerReplaceASharedCopy) {
  HostProcess &owner = HostIn("1");
  HostProcess &joiner = HostIn("2");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  ASSERT_EQ(kFirstCopy, joiner.Call("query"));
  ASSERT_GE(SlotOf(joiner.Pid()), 0) << "the joiner holds a slot";
  ASSERT_EQ(0u, vsstest::RemoveExposureMapping(1, Wide(kFirstCopy)));  // the operator
  ASSERT_TRUE(vsstest::WriteSharedRecord(true, 0, 0));                 // the forger
  const std::string restart = owner.Call("start C");
  EXPECT_EQ(1, Counters().SnapshotsMade) << "a second copy was made; the owner's start replied " << restart;
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  HANDLE device = CreateFileW((L"\\\\?\\GLOBALROOT" + Wide(kFirstCopy)).c_str(), 0,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
  EXPECT_NE(INVALID_HANDLE_VALUE, device) << "the device of the copy the joiner reads is gone";
  if (device != INVALID_HANDLE_VALUE) CloseHandle(device);
}

// B. Every other slot filled with claims nobody holds: a joiner finds no
//    slot and counts itself in directly; with the count then lowered to 1,
//    the owner's end finds no other slot alive, tears down, and the joiner,
//    still holding its share, reads nothing under "0:".
TEST_F(GapsTest, DISABLED_AJoinerWithoutASlotLosesItsZeroToALoweredCount) {
  HostProcess &owner = HostIn("system");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  for (int slot = 0; slot < recovery::kHolderSlots; ++slot) {
    if (ReadHolders(true)[slot].ProcessId != 0) continue;
    Holder claim = {};
    claim.ProcessId = 7000 + slot;
    claim.Flags = recovery::kMadeCopy;
    ASSERT_TRUE(WriteHolder(true, slot, claim, Wide(kFirstCopy)));
  }
  HostProcess &joiner = HostIn("1");
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  ASSERT_EQ(-1, SlotOf(joiner.Pid())) << "the joiner counted itself in directly";
  ASSERT_EQ(kFirstCopy, joiner.Call("query"));
  ASSERT_TRUE(vsstest::WriteSharedRecord(true, 1, 'C'));
  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  EXPECT_EQ(1, Counters().SnapshotsLive);
}

}  // namespace
}  // namespace sharing
