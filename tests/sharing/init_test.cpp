// VSS_Init across processes: the names each mode reaches, when a record is
// made anew (and zeroed) or found (and kept as it is), and the record's layout.
#include "sharing_fixture.h"

#include "holder_view.h"
#include "iat_patch.h"

namespace sharing {
namespace {

using vsstest::HostProcess;

class InitTest : public SharingTest {};

// Windows hands out new page-file sections zero-filled, so the library's
// zeroing of a section it made cannot show on its own. This stands in for
// CreateFileMappingA in the library and dirties every section as it is made.
typedef HANDLE(WINAPI *CreateFileMappingAFunction)(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD,
                                                   LPCSTR);
CreateFileMappingAFunction RealCreateFileMappingA;

HANDLE WINAPI CreateDirtyFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                                      DWORD sizeHigh, DWORD sizeLow, LPCSTR name) {
  HANDLE section = RealCreateFileMappingA(file, attributes, protect, sizeHigh, sizeLow, name);
  DWORD error = GetLastError();
  if (section != NULL && error != ERROR_ALREADY_EXISTS) {
    void *view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 1024);
    if (view != NULL) {
      memset(view, 0xA5, 1024);
      UnmapViewOfFile(view);
    }
  }
  SetLastError(error);
  return section;
}

TEST_F(InitTest, SectionMadeByTheInitIsZeroedWhole) {
  for (bool global : {false, true}) {
    SCOPED_TRACE(global ? "mode 1" : "mode 0");
    vsstest::VssShareLibrary library;
    ASSERT_TRUE(library.Load(false));
    RealCreateFileMappingA = reinterpret_cast<CreateFileMappingAFunction>(vsstest::PatchImport(
        library.Module, "kernel32", "CreateFileMappingA", reinterpret_cast<void *>(&CreateDirtyFileMappingA)));
    ASSERT_TRUE(RealCreateFileMappingA != NULL);
    EXPECT_EQ(0, library.Init(global ? VSSSHARE_MODE_GLOBAL : VSSSHARE_MODE_LOCAL));

    EXPECT_EQ(std::vector<uint8_t>(1024, 0), SectionBytes(global));
    char letter = 'x';
    int32_t count = -1;
    EXPECT_EQ(0, library.Status(&letter, &count));
    EXPECT_EQ(0, letter);
    EXPECT_EQ(0, count);
    EXPECT_TRUE(library.Unload());
  }
}

// A section found existing is used as it is: whatever its creator (here the
// test) put there stays, and the library writes only bytes 0 to 4 of it, the
// count in the machine's (little-endian) order and the letter.
TEST_F(InitTest, ExistingSectionIsNotZeroedAndOnlyCountAndLetterAreWritten) {
  HANDLE section = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, 1024, SectionName(true));
  ASSERT_TRUE(section != NULL);
  uint8_t *bytes = static_cast<uint8_t *>(MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, 1024));
  ASSERT_TRUE(bytes != NULL);
  std::vector<uint8_t> pattern(1024);
  for (size_t i = 5; i < 1024; ++i) pattern[i] = static_cast<uint8_t>(0x5A ^ i);
  memcpy(bytes, &pattern[0], 1024);
  auto expectRecord = [&](uint8_t count, uint8_t letter) {
    std::vector<uint8_t> expected = pattern;
    expected[0] = count;
    expected[4] = letter;
    EXPECT_EQ(expected, std::vector<uint8_t>(bytes, bytes + 1024));
  };

  HostProcess &owner = Host("1");
  HostProcess &joiner = Host("1");
  expectRecord(0, 0);
  EXPECT_EQ(kStarted, owner.Call("start C"));
  expectRecord(1, 'C');
  EXPECT_EQ(kStarted, joiner.Call("start C"));
  expectRecord(2, 'C');
  EXPECT_EQ("0", joiner.Call("end"));
  expectRecord(1, 'C');
  EXPECT_EQ("0", owner.Call("end"));
  expectRecord(0, 0);

  // The count is four bytes wide: one past 255 carries into byte 1. The
  // owner's one share and 254 that no entry explains (older builds'), which
  // the test takes out again before the owner's end, so that it can end.
  EXPECT_EQ(kStarted, owner.Call("start C"));
  bytes[0] = 0xFF;
  EXPECT_EQ("C 255", Status(owner));
  EXPECT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ((std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00, 'C'}), std::vector<uint8_t>(bytes, bytes + 5));
  EXPECT_EQ("C 256", Status(owner));
  EXPECT_EQ("0", joiner.Call("end"));
  expectRecord(0xFF, 'C');
  bytes[0] = 1;
  EXPECT_EQ("0", owner.Call("end"));
  expectRecord(0, 0);

  UnmapViewOfFile(bytes);
  CloseHandle(section);
}

// A second process that opens (mode 2) or creates-or-opens (mode 1) the
// global objects maps the first one's record: it sees its count and letter,
// joins its copy, and the first one sees the second counted in.
class SecondProcessTest : public InitTest, public testing::WithParamInterface<const char *> {};

TEST_P(SecondProcessTest, MapsTheFirstProcessRecord) {
  HostProcess &first = Host("1");
  ASSERT_EQ(kStarted, first.Call("start C"));
  HostProcess &second = Host(GetParam());

  EXPECT_EQ("C 1", Status(second));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(kStarted, second.Call("start C"));
  EXPECT_EQ("0", second.Call("calls DefineDosDeviceW")) << "a joined start defines nothing";
  EXPECT_EQ("C 2", Status(first));
  EXPECT_EQ("-5", first.Call("end"));
  EXPECT_EQ("0", second.Call("end"));
  EXPECT_EQ("C 1", Status(first));
  EXPECT_EQ("0", first.Call("end"));
  EXPECT_EQ("- 0", Status(second));
  EXPECT_EQ(1, Counters().SnapshotsMade);
}

INSTANTIATE_TEST_SUITE_P(Modes, SecondProcessTest, testing::Values("1", "2"),
                         [](const testing::TestParamInfo<const char *> &info) {
                           return std::string("Mode") + info.param;
                         });

// Mode 0 and mode 1 reach different names: a mode-0 process and a mode-1
// process each find no copy in use. In one namespace only the first can
// expose one: the second finds "0:" naming a live copy that its record does
// not explain, and is refused before any copy is made for it. In two logon
// sessions each makes and exposes its own.

TEST_F(InitTest, LocalAndGlobalModesDoNotShare) {
  HostProcess &local = HostIn("1", "0");
  HostProcess &global = HostIn("1", "1");
  HostProcess &other = HostIn("2", "1");

  EXPECT_EQ(kStarted, local.Call("start C"));
  EXPECT_EQ("1 C", Record(false));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ("- 0", Status(global));
  EXPECT_EQ(Refused(-106), global.Call("start C"));
  EXPECT_EQ("0x00000964", global.Call("error")) << "VSSSHARE_CAUSE_COPY_STILL_EXISTS";
  EXPECT_EQ("0 -", Record(true)) << "nothing counted, nothing written";
  EXPECT_EQ(1, Counters().SnapshotsMade) << "no copy is made that could not be exposed";
  EXPECT_EQ(kFirstCopy, DeviceIn("1"));

  EXPECT_EQ(kStarted, other.Call("start C"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(kSecondCopy, DeviceIn("2"));

  // Neither one counts the other: each owner can end at once.
  EXPECT_EQ("0", other.Call("end"));
  EXPECT_EQ(kFirstCopy, DeviceIn("1"));
  EXPECT_EQ("0", local.Call("end"));
  EXPECT_EQ("", DeviceIn("1"));
  EXPECT_EQ("", DeviceIn("2"));
  EXPECT_EQ("0 -", Record(false));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

// Mode 2 never creates: without a creator the process has neither object and
// works alone, with its own copy and its own letter as status.
TEST_F(InitTest, OpenModeWithoutCreatorWorksAlone) {
  HostProcess &host = Host("2");
  EXPECT_EQ("1", host.Call("calls OpenMutexA"));
  EXPECT_EQ("1", host.Call("calls OpenFileMappingA"));
  EXPECT_EQ("0", host.Call("calls CreateMutexA"));
  EXPECT_EQ("0", host.Call("calls CreateFileMappingA"));
  EXPECT_EQ("0", host.Call("calls MapViewOfFile"));
  EXPECT_EQ("absent", Record(true));
  EXPECT_EQ("- 0", Status(host));

  EXPECT_EQ(kStarted, host.Call("start d"));
  EXPECT_EQ("D 1", Status(host));
  EXPECT_EQ(kFirstCopy, Device());
  EXPECT_EQ("absent", Record(true));
  EXPECT_EQ("0", host.Call("calls WaitForSingleObject")) << "no mutex to wait on";
  EXPECT_EQ("0", host.Call("end"));
  EXPECT_EQ("- 0", Status(host));
  EXPECT_EQ("", Device());
  EXPECT_EQ("-4", host.Call("end"));
}

// Modes other than 0, 1 and 2 do nothing, also when the objects exist: the
// process does not see a record in use and works alone, exposing its copy
// in its own logon session's namespace.
TEST_F(InitTest, OtherModesDoNothing) {
  HostProcess &globalCreator = HostIn("1", "1");
  HostProcess &localCreator = HostIn("1", "0");
  HostProcess &host = HostIn("2", NULL);
  ASSERT_EQ(kStarted, globalCreator.Call("start C"));
  ASSERT_EQ("0 -", Record(false));

  for (const char *mode : {"7", "3", "-1", "100", "2147483647", "-2147483648"}) {
    SCOPED_TRACE(mode);
    EXPECT_EQ("0", host.Call(std::string("init ") + mode));
    for (const char *function :
         {"CreateMutexA", "OpenMutexA", "CreateFileMappingA", "OpenFileMappingA", "MapViewOfFile"})
      EXPECT_EQ("0", host.Call(std::string("calls ") + function)) << function;
  }

  EXPECT_EQ("- 0", Status(host)) << "the record in use is not seen";
  EXPECT_EQ(kStarted, host.Call("start C")) << "not joined: a copy of its own";
  EXPECT_EQ(2, Counters().SnapshotsMade);
  EXPECT_EQ("C 1", Status(host));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ("0 -", Record(false));
  EXPECT_EQ("0", host.Call("calls WaitForSingleObject"));
  EXPECT_EQ("0", host.Call("end"));
  EXPECT_EQ("- 0", Status(host));
  EXPECT_EQ("", DeviceIn("2"));
  EXPECT_EQ(kFirstCopy, DeviceIn("1"));
  EXPECT_EQ("0", globalCreator.Call("end"));
  EXPECT_EQ("- 0", Status(localCreator));
}

// A joiner that inits under other names while it holds a share keeps its
// entry, and its slot's proof of life, in the table beside the record that
// counts the share: what other processes of those names decide about their
// holders takes nothing away from it, and its end gives the share back
// there. The other names' table has no entry of it until it starts under
// them, and then one of its own, which that table's holders see alive.
TEST_F(InitTest, EntryStaysWithTheRecordThatCountsItsShare) {
  using recovery::HoldersText;
  HostProcess &owner = HostIn("1", "1");
  HostProcess &joiner = HostIn("1", "1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ(kStarted, joiner.Call("start C"));
  const std::string holders = Pid(owner) + ":1:made " + Pid(joiner) + ":1";
  ASSERT_EQ(holders, HoldersText(true));
  ASSERT_EQ("0", joiner.Call("init 0"));
  EXPECT_EQ("none", HoldersText(false));

  // A join refused, a join and its end, an owner's refused end: each looks
  // at the global holders for the dead.
  HostProcess &other = HostIn("2", "1");
  EXPECT_EQ(Refused(-2), other.Call("start D"));
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ(holders, HoldersText(true));
  EXPECT_EQ(kStarted, other.Call("start C"));
  EXPECT_EQ("0", other.Call("end"));
  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ(holders, HoldersText(true));
  EXPECT_EQ("none", HoldersText(false));
  EXPECT_EQ(kFirstCopy, joiner.Call("query"));

  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ(Pid(owner) + ":1:made", HoldersText(true));
  EXPECT_EQ("0 -", Record(false));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));

  // A copy of its own under the local names, which a process of those
  // names joins; a refused start of that process judges nobody dead.
  EXPECT_EQ(kStarted, joiner.Call("start C"));
  EXPECT_EQ(kSecondCopy, joiner.Call("query"));
  EXPECT_EQ("1 C", Record(false));
  EXPECT_EQ(Pid(joiner) + ":1:made", HoldersText(false));
  HostProcess &local = HostIn("2", "0");
  EXPECT_EQ(Refused(-2), local.Call("start D"));
  EXPECT_EQ("1 C", Record(false));
  EXPECT_EQ(Pid(joiner) + ":1:made", HoldersText(false));
  EXPECT_EQ(kStarted, local.Call("start C"));
  EXPECT_EQ(kSecondCopy, local.Call("query"));
  EXPECT_EQ("-5", joiner.Call("end"));
  EXPECT_EQ("0", local.Call("end"));
  EXPECT_EQ("0", joiner.Call("end"));
  EXPECT_EQ("0 -", Record(false));
  EXPECT_EQ("0 -", Record(true));
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

}  // namespace
}  // namespace sharing
