// A joiner trusts no device path it reads from shared memory. Every account
// that shares a copy may write the record and the holder table, so a user
// can write an owner's entry claiming the copy in use with a path of its
// choosing. Before a joiner points "0:" at such a path (for itself, and for
// every process that will see its definition) the path must be a live
// shadow copy of the volume asked for; otherwise nothing is defined and
// nothing counted.
//
// The stand-in's copies have real kernel devices under Wine; the seam
// answers the volume serial numbers (tests/support/platform_faults.h).
#include "sharing_fixture.h"

#include <string.h>

#include "holder_view.h"

namespace sharing {
namespace {

using recovery::HoldersText;
using vsstest::HostProcess;

const char kCopyLostCause[] = "0x0000042B";    // ERROR_PROCESS_ABORTED
const char kUnverifiedCause[] = "0x000004B0";  // ERROR_BAD_DEVICE

// The record as a forger writes it: count and letter.
void WriteRecord(uint32_t count, uint8_t letter) {
  HANDLE section = OpenFileMappingA(FILE_MAP_WRITE, FALSE, SectionName(true));
  ASSERT_NE(nullptr, section);
  BYTE *view = static_cast<BYTE *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 1024));
  ASSERT_NE(nullptr, view);
  memcpy(view, &count, sizeof count);
  view[4] = letter;
  UnmapViewOfFile(view);
  CloseHandle(section);
}

// The forger is this test process: a live process that holds slot 5's
// proof of life, as a holder of that slot does, and whose entry claims the
// copy of C: in use at `path`.
class Forgery {
 public:
  explicit Forgery(const std::wstring &path) {
    Proof = CreateEventA(NULL, TRUE, FALSE, recovery::ProofName(true, 5).c_str());
    recovery::Holder entry;
    memset(&entry, 0, sizeof entry);
    entry.ProcessId = GetCurrentProcessId();
    entry.Shares = 1;
    entry.Flags = recovery::kMadeCopy;
    entry.NamespaceLow = 0x7001;  // logon session 1's
    Written = recovery::WriteHolder(true, 5, entry, path);
    WriteRecord(1, 'C');
  }
  ~Forgery() {
    if (Proof != NULL) CloseHandle(Proof);
  }
  HANDLE Proof;
  bool Written;
};

struct ForgedCase {
  const char *Name;
  const char *Path;  // the entry's device path; "otherVolume": a live copy of D:
  const char *Joiner;
  const char *Expected;
  const char *Cause;
};

class ForgedEntry : public SharingTest, public testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedEntry, DefinesNothingAndCountsNothing) {
  const ForgedCase &c = GetParam();
  HostProcess &keeper = HostIn("1", "1");  // has the objects made, as the forger's own process would
  (void)keeper;
  std::wstring path;
  if (std::string(c.Path) == "otherVolume") {
    HostProcess &other = HostIn("3", NULL);  // a copy of D: of its own, alive
    ASSERT_EQ(kStarted, other.Call("start D"));
    path = L"\\Device\\HarddiskVolumeShadowCopy1";
  } else {
    path = std::wstring(c.Path, c.Path + strlen(c.Path));
  }
  Forgery forgery(path);
  ASSERT_TRUE(forgery.Written);
  ASSERT_NE(nullptr, forgery.Proof);
  std::string holders = HoldersText(true);

  HostProcess &joiner = HostIn(c.Joiner, "1");
  EXPECT_EQ(c.Expected, joiner.Call("start C"));
  EXPECT_EQ(c.Cause, joiner.Call("error"));
  EXPECT_EQ("none", joiner.Call("query")) << "nothing defined for the joiner";
  EXPECT_EQ("", DeviceIn(c.Joiner));
  EXPECT_EQ("1 C", Record(true)) << "nothing counted";
  EXPECT_EQ(holders, HoldersText(true));
  EXPECT_EQ("-4", joiner.Call("end"));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ForgedEntry,
    testing::Values(
        ForgedCase{"FolderForService", "\\??\\C:\\somewhere\\of\\its\\own", "system", "-106 -", kUnverifiedCause},
        ForgedCase{"FolderForOtherSession", "\\??\\C:\\somewhere\\of\\its\\own", "2", "-106 -", kUnverifiedCause},
        ForgedCase{"OtherVolumesCopyForService", "otherVolume", "system", "-106 -", kUnverifiedCause},
        ForgedCase{"OtherVolumesCopyForOtherSession", "otherVolume", "2", "-106 -", kUnverifiedCause},
        ForgedCase{"CopyThatDoesNotExistForService", "\\Device\\HarddiskVolumeShadowCopy99", "system", "-107 -",
                   kCopyLostCause},
        ForgedCase{"CopyThatDoesNotExistForOtherSession", "\\Device\\HarddiskVolumeShadowCopy99", "2", "-107 -",
                   kCopyLostCause}),
    [](const testing::TestParamInfo<ForgedCase> &info) { return std::string(info.param.Name); });

// A "0:" longer than any device path is never taken for the one a forged
// entry gives, even where the entry's path is all of its beginning: such a
// path is no shadow copy's, and the join is refused before it looks.
TEST_F(ForgedEntry, LongerZeroIsNotTheEntrysPath) {
  HostProcess &keeper = HostIn("1", "1");
  (void)keeper;
  const std::wstring path = L"\\??\\C:\\" + std::wstring(261 - 7, L'a');  // all 261 characters an entry holds
  Forgery forgery(path);
  ASSERT_TRUE(forgery.Written);
  ASSERT_EQ(path, recovery::HolderDevicePath(true, 5));
  const std::wstring longer = path + L"\\beyond";
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"20:", longer.c_str()));
  HostProcess &joiner = HostIn("2", "1");
  EXPECT_EQ("-106 -", joiner.Call("start C"));
  EXPECT_EQ(kUnverifiedCause, joiner.Call("error"));
  EXPECT_EQ("1 C", Record(true)) << "nothing counted";
  EXPECT_EQ(std::string(longer.begin(), longer.end()), joiner.Call("query"));
  EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"20:", NULL));
}

// An honest owner's copy is joined as before, from either place; a join
// through a definition that is already there asks only whether the copy's
// device exists.
class HonestOwner : public SharingTest, public testing::WithParamInterface<const char *> {};

TEST_P(HonestOwner, IsJoinedAsBefore) {
  HostProcess &owner = HostIn("1", "1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  HostProcess &joiner = HostIn(GetParam(), "1");
  EXPECT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  EXPECT_EQ("2 C", Record(true));
  HostProcess &sameSession = HostIn(GetParam(), "1");
  EXPECT_EQ(kStarted, sameSession.Call("start C"));
  EXPECT_EQ("0", sameSession.Call("calls GetVolumeInformationW")) << "no check through an existing definition";
  EXPECT_EQ("1", sameSession.Call("calls CreateFileW"));
  EXPECT_EQ("0", sameSession.Call("end"));
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
}

INSTANTIATE_TEST_SUITE_P(Joiners, HonestOwner, testing::Values("system", "2"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param) == "system" ? "Service" : "OtherSession";
                         });

// The check compares the copy with the volume asked for, whichever it is: a
// copy of D: in use is joined from another namespace, and one of C: given
// for it is not.
TEST_F(HonestOwner, CopyIsCheckedAgainstTheVolumeAsked) {
  HostProcess &owner = HostIn("1", "1");
  ASSERT_EQ(kStarted, owner.Call("start D"));
  HostProcess &joiner = HostIn("2", "1");
  EXPECT_EQ(kStarted, joiner.Call("start D"));
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  EXPECT_EQ("0", joiner.Call("end"));

  HostProcess &other = HostIn("3", NULL);  // a live copy of C: of its own
  ASSERT_EQ(kStarted, other.Call("start C"));
  const int slot = 0;
  ASSERT_EQ(owner.Pid(), recovery::ReadHolders(true)[slot].ProcessId);
  recovery::Holder entry = recovery::ReadHolders(true)[slot];
  ASSERT_TRUE(recovery::WriteHolder(true, slot, entry, L"\\Device\\HarddiskVolumeShadowCopy2"));
  HostProcess &misled = HostIn("4", "1");
  EXPECT_EQ("-106 -", misled.Call("start D"));
  EXPECT_EQ(kUnverifiedCause, misled.Call("error"));
  EXPECT_EQ("none", misled.Call("query"));
  EXPECT_EQ("0", other.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
}


// An owner's claim whose device path someone wrote over sends joiners of
// other sessions to a device that is not its copy, and they are refused.
// The owner puts its path back at its next call, a start (a share of its
// own copy) or an end (of one of two shares): from then on they join.
struct OverwrittenCase {
  const char *Name;
  const wchar_t *Path;     // written over the owner's
  const char *OwnerCall;   // "start" or "end"
  const char *Refusal;     // a joiner's start before the owner's call
  const char *Cause;
};

void PrintTo(const OverwrittenCase &c, std::ostream *out) { *out << c.Name; }

class OverwrittenClaimPath : public SharingTest, public testing::WithParamInterface<OverwrittenCase> {};

TEST_P(OverwrittenClaimPath, IsPutBackByTheOwner) {
  const OverwrittenCase &c = GetParam();
  const bool ends = std::string(c.OwnerCall) == "end";
  HostProcess &owner = HostIn("1", "1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  if (ends) {
    ASSERT_EQ(kStarted, owner.Call("start C"));
  }
  const int slot = 0;
  ASSERT_EQ(owner.Pid(), recovery::ReadHolders(true)[slot].ProcessId);
  ASSERT_TRUE(recovery::WriteHolder(true, slot, recovery::ReadHolders(true)[slot], c.Path));
  const std::string counted = Record(true);

  HostProcess &joiner = HostIn("2", "1");
  EXPECT_EQ(c.Refusal, joiner.Call("start C"));
  EXPECT_EQ(c.Cause, joiner.Call("error"));
  EXPECT_EQ("none", joiner.Call("query"));
  EXPECT_EQ(counted, Record(true)) << "nothing counted";

  EXPECT_EQ(ends ? "0" : kStarted, owner.Call(ends ? "end" : "start C"));
  EXPECT_EQ(L"\\Device\\HarddiskVolumeShadowCopy1", recovery::HolderDevicePath(true, slot)) << "put back";
  EXPECT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  EXPECT_EQ(kFirstCopy, DeviceIn("2"));
  if (!ends) {
    EXPECT_EQ("0", owner.Call("end")) << "one of its two shares";
  }
  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

const wchar_t kNeverMade[] = L"\\Device\\HarddiskVolumeShadowCopy99";
const wchar_t kFolder[] = L"\\??\\C:\\somewhere\\of\\its\\own";

INSTANTIATE_TEST_SUITE_P(
    Paths, OverwrittenClaimPath,
    testing::Values(OverwrittenCase{"DeviceNeverMadeThenStart", kNeverMade, "start", "-107 -", kCopyLostCause},
                    OverwrittenCase{"DeviceNeverMadeThenEnd", kNeverMade, "end", "-107 -", kCopyLostCause},
                    OverwrittenCase{"OtherFormThenStart", kFolder, "start", "-106 -", kUnverifiedCause},
                    OverwrittenCase{"OtherFormThenEnd", kFolder, "end", "-106 -", kUnverifiedCause}),
    [](const testing::TestParamInfo<OverwrittenCase> &info) { return std::string(info.param.Name); });

// A claim whose device path was erased (its entry still says its process
// made the copy) gives no path to check: the copy is found as one that no
// entry claims, through "0:" as the joiner resolves it. Where that is the
// owner's own definition, the joiner reads through it and defines nothing.
struct ErasedCase {
  const char *Name;
  const char *Owner;
  const char *Joiner;
};

void PrintTo(const ErasedCase &c, std::ostream *out) { *out << c.Name; }

class ErasedClaimPath : public SharingTest, public testing::WithParamInterface<ErasedCase> {};

TEST_P(ErasedClaimPath, JoinerReadsThroughTheOwnersZero) {
  const ErasedCase &c = GetParam();
  HostProcess &owner = HostIn(c.Owner, "1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  const int slot = 0;
  recovery::Holder entry = recovery::ReadHolders(true)[slot];
  ASSERT_EQ(owner.Pid(), entry.ProcessId);
  ASSERT_EQ(recovery::kMadeCopy, entry.Flags);
  ASSERT_TRUE(recovery::WriteHolder(true, slot, entry, L""));
  const std::vector<std::string> mappings = MappingsIn(c.Owner);

  HostProcess &joiner = HostIn(c.Joiner, "1");
  EXPECT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  EXPECT_EQ("0", joiner.Call("calls DefineDosDeviceW")) << "read through the owner's definition";
  EXPECT_EQ(mappings, MappingsIn(c.Owner));
  if (strcmp(c.Joiner, c.Owner) != 0) {
    EXPECT_EQ(std::vector<std::string>(), MappingsIn(c.Joiner));
  }
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ErasedClaimPath,
                         testing::Values(ErasedCase{"UserOfTheOwnersSession", "1", "1"},
                                         ErasedCase{"ServiceOfAService", "system", "system"},
                                         ErasedCase{"UserOfAService", "system", "1"}),
                         [](const testing::TestParamInfo<ErasedCase> &info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace sharing
