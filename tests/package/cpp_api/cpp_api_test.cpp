// vssshare.hpp from the installed package, against the shipped DLL and the
// stand-in service: every share an object starts is given back exactly once,
// however the scope holding it ends; a start that fails holds nothing; a
// refused end keeps the share; and the example host copies a file from a
// frozen volume.
//
// "Exactly once" is counted by the library: most cases first take a share
// through the C API (the sentinel), which makes the copy, so that the
// objects join it. Once the objects are gone, the sentinel's share must be
// the only one left (VSS_Status) and the copy still live: one end too many
// would have given back the sentinel's, one too few would leave two.
//
// Run without arguments. "--joiner JOINED LEAVE" is the second process of
// the sharing cases: it joins, signals the event JOINED, waits for LEAVE and
// gives its share back.
#include <windows.h>

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "fakevss_control.h"
#include "vssshare.hpp"

// header_strict.cpp, the other file of this program including the header.
const std::error_category &HeaderStrictCategory();

namespace {

namespace fs = std::filesystem;
using vssshare::errc;
using vssshare::shadow_copy;

const DWORD kLimitMs = 120000;  // only a hang gets there
const unsigned long kSetInProgress = 0x80042316UL;  // VSS_E_SNAPSHOT_SET_IN_PROGRESS
const unsigned long kCompletionRefused = 0x8004231FUL;
const wchar_t kOtherDevice[] = L"\\Device\\NotAShadowCopy";

long Shares() { return vssshare::status().count; }

FakeVssCounters Counters() {
  FakeVssCounters counters;
  FakeVss_GetCounters(&counters);
  return counters;
}

bool ZeroDefined() {
  wchar_t targets[512];
  return QueryDosDeviceW(L"0:", targets, 512) != 0;
}

// Whatever this process still holds goes back, so that each case starts alone.
void GiveEverythingBack() {
  for (int i = 0; i < 64 && VSS_End() != VSSSHARE_E_NOT_STARTED; ++i) {
  }
}

std::wstring ThisProgram() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
  return std::wstring(path, length);
}

std::wstring BesideThisProgram(const wchar_t *name) { return fs::path(ThisProgram()).parent_path() / name; }

std::wstring UniqueName(const wchar_t *what) {
  static LONG serial = 0;
  wchar_t name[96];
  swprintf(name, 96, L"vssshare-cpp-%ls-%lu-%ld", what, GetCurrentProcessId(), InterlockedIncrement(&serial));
  return name;
}

std::string ReadFile(const fs::path &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Neither a file nor a link (a dangling one included) at `path`.
bool NothingAt(const std::wstring &path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(path.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    FindClose(search);
    return false;
  }
  return GetLastError() == ERROR_FILE_NOT_FOUND;
}

// A folder of the test's own, removed with everything in it.
struct TempFolder {
  fs::path Path = fs::temp_directory_path() / UniqueName(L"folder");
  TempFolder() { fs::create_directories(Path); }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(Path, ignored);
  }
};

// A process of this program, run with `arguments`, its output in files.
class Child {
 public:
  Child(const std::wstring &program, const std::wstring &arguments, const fs::path &folder) {
    OutPath = folder / (UniqueName(L"out") + L".txt");
    ErrPath = folder / (UniqueName(L"err") + L".txt");
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    HANDLE out = CreateFileW(OutPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, NULL);
    HANDLE err = CreateFileW(ErrPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, NULL);
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    ZeroMemory(&Info, sizeof Info);
    if (!CreateProcessW(NULL, &commandLine[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &Info))
      ADD_FAILURE() << "cannot start a process: error " << GetLastError();
    else
      CloseHandle(Info.hThread);
    CloseHandle(out);
    CloseHandle(err);
  }
  ~Child() {
    if (Info.hProcess == NULL) return;
    if (WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(Info.hProcess, 9);
      WaitForSingleObject(Info.hProcess, kLimitMs);
    }
    CloseHandle(Info.hProcess);
  }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  HANDLE Process() const { return Info.hProcess; }

  // The exit code; STILL_ACTIVE and a failure when it did not end.
  DWORD Wait() {
    DWORD code = STILL_ACTIVE;
    if (Info.hProcess == NULL) return code;
    if (WaitForSingleObject(Info.hProcess, kLimitMs) != WAIT_OBJECT_0)
      ADD_FAILURE() << "the process did not end";
    else
      GetExitCodeProcess(Info.hProcess, &code);
    return code;
  }
  std::string Out() const { return ReadFile(OutPath); }
  std::string Err() const { return ReadFile(ErrPath); }

 private:
  PROCESS_INFORMATION Info;
  fs::path OutPath;
  fs::path ErrPath;
};

// A second process holding a share of the copy in use until told to leave.
class Joiner {
 public:
  Joiner()
      : JoinedName(UniqueName(L"joined")),
        LeaveName(UniqueName(L"leave")),
        JoinedEvent(CreateEventW(NULL, TRUE, FALSE, JoinedName.c_str())),
        LeaveEvent(CreateEventW(NULL, TRUE, FALSE, LeaveName.c_str())),
        Process(ThisProgram(), L"--joiner " + JoinedName + L" " + LeaveName, Folder.Path) {}
  ~Joiner() {
    SetEvent(LeaveEvent);
    CloseHandle(JoinedEvent);
    CloseHandle(LeaveEvent);
  }

  // Whether it joined; false when it ended first, or never signalled.
  bool Joined() {
    HANDLE either[] = {JoinedEvent, Process.Process()};
    return WaitForMultipleObjects(2, either, FALSE, kLimitMs) == WAIT_OBJECT_0;
  }
  // Tells it to give its share back; its exit code (0: the end was carried out).
  DWORD Leave() {
    SetEvent(LeaveEvent);
    return Process.Wait();
  }

 private:
  TempFolder Folder;
  std::wstring JoinedName;
  std::wstring LeaveName;
  HANDLE JoinedEvent;
  HANDLE LeaveEvent;
  Child Process;
};

int RunJoiner(const wchar_t *joinedName, const wchar_t *leaveName) {
  HANDLE joined = OpenEventW(EVENT_MODIFY_STATE, FALSE, joinedName);
  HANDLE leave = OpenEventW(SYNCHRONIZE, FALSE, leaveName);
  if (joined == NULL || leave == NULL) return 2;
  std::error_code ec;
  shadow_copy copy = shadow_copy::start('C', ec);
  if (ec) return 3;
  SetEvent(joined);
  if (WaitForSingleObject(leave, kLimitMs) != WAIT_OBJECT_0) return 4;
  return copy.end() ? 5 : 0;
}

class CppApiTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    GiveEverythingBack();
    FakeVss_Reset();
  }

  static void Reset() {
    GiveEverythingBack();
    FakeVss_Reset();
    ASSERT_EQ(0, Shares()) << "a share is left from before";
    ASSERT_FALSE(ZeroDefined()) << "0: is left defined from before";
  }

  // The C API's own share of a copy of C: (see the top of the file).
  static void TakeSentinel() {
    wchar_t device[VSSSHARE_DEVICE_PATH_CHARS];
    ASSERT_EQ(VSSSHARE_OK, VSS_Start('C', device));
    ASSERT_EQ(1, Shares());
  }

  // The sentinel's share is the only one left, and its end tears the copy down.
  static void ExpectOnlySentinelLeft() {
    EXPECT_EQ(1, Shares()) << "shares besides the sentinel's";
    EXPECT_EQ(1, Counters().SnapshotsLive) << "the sentinel's copy was ended";
    EXPECT_EQ(0, Counters().BackupCompleteCalls);
    EXPECT_EQ(VSSSHARE_OK, VSS_End());
    EXPECT_EQ(VSSSHARE_E_NOT_STARTED, VSS_End());
    EXPECT_EQ(0, Counters().SnapshotsLive);
  }
};

// ---------------------------------------------------------------------------
// A start that fails, in both forms: an empty object, the result and the
// cause; no share held; and the empty object's destructor ends nothing.

struct StartFailure {
  const char *Name;
  bool Sentinel;  // this process already uses a copy of C:
  void (*Arrange)();
  void (*CleanUp)();
  char Letter;
  errc Expected;
  unsigned long Cause;  // 0: any but 0
  const char *What;     // what() of the throwing form; nullptr where the cause varies
};

void Nothing() {}
void ServiceRefuses() {
  FakeVss_SetFault(FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_FAIL, static_cast<long>(kSetInProgress),
                   FAKEVSS_ALWAYS);
}
void TakeZero() { DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"0:", kOtherDevice); }
void GiveZeroBack() { DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"0:", NULL); }

const StartFailure kStartFailures[] = {
    {"not a letter", true, Nothing, Nothing, '1', errc::bad_argument, VSSSHARE_CAUSE_BAD_ARGUMENT,
     "cannot start a shadow copy of drive letter 0x31: the drive letter is not A to Z; nothing was done "
     "(cause 0x00000057)"},
    {"no letter", true, Nothing, Nothing, '\0', errc::bad_argument, VSSSHARE_CAUSE_BAD_ARGUMENT,
     "cannot start a shadow copy of drive letter 0x00: the drive letter is not A to Z; nothing was done "
     "(cause 0x00000057)"},
    {"another volume in use", true, Nothing, Nothing, 'D', errc::other_volume_in_use,
     VSSSHARE_CAUSE_OTHER_VOLUME_IN_USE,
     "cannot start a shadow copy of drive D: a shadow copy of another volume is in use; nothing changed "
     "(cause 0x0000006C)"},
    {"the service makes no copy", false, ServiceRefuses, Nothing, 'C', errc::shadow_copy_failed, kSetInProgress,
     "cannot start a shadow copy of drive C: the shadow copy service did not make the copy; nothing is held "
     "(cause 0x80042316)"},
    {"0: names something else", false, TakeZero, GiveZeroBack, 'C', errc::device_failed, 0, nullptr},
};

// The code's meaning appears in what() once, whatever the standard library's
// own std::system_error would have added.
void ExpectMeaningOnce(const std::string &what, const std::error_code &ec) {
  const std::string meaning = ec.message();
  const size_t first = what.find(meaning);
  ASSERT_NE(std::string::npos, first) << what;
  EXPECT_EQ(std::string::npos, what.find(meaning, first + 1)) << what;
}

TEST_F(CppApiTest, AStartThatFailsHoldsNothingAndEndsNothing) {
  for (const StartFailure &failure : kStartFailures) {
    for (bool throwing : {false, true}) {
      SCOPED_TRACE(std::string(failure.Name) + (throwing ? ", throwing form" : ", error_code form"));
      Reset();
      if (failure.Sentinel) TakeSentinel();
      failure.Arrange();
      std::error_code ec;
      unsigned long cause = 0;
      {
        shadow_copy copy;
        if (throwing) {
          try {
            copy = shadow_copy(failure.Letter);
            ADD_FAILURE() << "no exception";
          } catch (const vssshare::error &e) {
            ec = e.code();
            cause = e.cause();
            if (failure.What != nullptr) {
              EXPECT_STREQ(failure.What, e.what());
            }
            ExpectMeaningOnce(e.what(), ec);
          }
        } else {
          copy = shadow_copy::start(failure.Letter, ec, &cause);
        }
        EXPECT_EQ(vssshare::make_error_code(failure.Expected), ec) << ec.message();
        EXPECT_TRUE(ec == failure.Expected);
        if (failure.Cause != 0) {
          EXPECT_EQ(failure.Cause, cause);
        } else {
          EXPECT_NE(0UL, cause);
        }
        EXPECT_FALSE(copy.active());
        EXPECT_FALSE(copy);
        EXPECT_EQ(0, copy.letter());
        EXPECT_STREQ(L"", copy.root());
        EXPECT_EQ(failure.Sentinel ? 1 : 0, Shares());
      }
      failure.CleanUp();
      EXPECT_EQ(0, Counters().BackupCompleteCalls);
      if (failure.Sentinel) {
        ExpectOnlySentinelLeft();
      } else {
        EXPECT_EQ(0, Shares());
        EXPECT_EQ(0, Counters().SnapshotsLive);
        EXPECT_EQ(VSSSHARE_E_NOT_STARTED, VSS_End());
      }
    }
  }
}

// ---------------------------------------------------------------------------
// However the scope that holds shares ends, each share is given back once.

long SharesInside = -1;  // counted in the scope, just before it ends

int UseUntil(bool returnEarly) {
  shadow_copy copy('C');
  SharesInside = Shares();
  if (returnEarly) return 1;
  SharesInside = -1;
  return 0;
}
void ReturnEarly() { UseUntil(true); }

void ThrowInside() {
  try {
    shadow_copy copy('C');
    SharesInside = Shares();
    throw std::runtime_error("the host's own failure");
  } catch (const std::runtime_error &) {
  }
}

void KeepInVector() {
  std::vector<shadow_copy> shares;
  for (int i = 0; i < 5; ++i) shares.push_back(shadow_copy('C'));  // grows: moves them
  std::error_code ec;
  shares.push_back(shadow_copy::start('C', ec));
  shares.erase(shares.begin() + 1, shares.begin() + 3);  // ends two, moves the rest down
  for (const shadow_copy &share : shares) EXPECT_STREQ(L"0:\\", share.root());
  SharesInside = Shares();
}

void MoveAround() {
  shadow_copy first('C');
  shadow_copy second(std::move(first));
  EXPECT_FALSE(first.active());
  EXPECT_TRUE(first.end() == errc::not_started);  // the moved-from object ends nothing
  shadow_copy third;
  third = std::move(second);
  shadow_copy &same = third;
  third = std::move(same);  // onto itself: still one share
  EXPECT_TRUE(third.active());
  SharesInside = Shares();
}

void AssignOver() {
  shadow_copy kept('C');
  shadow_copy replaced('C');
  replaced = std::move(kept);  // gives replaced's own share back first
  SharesInside = Shares();
}

struct ScopeExit {
  const char *Name;
  long Held;  // shares the objects hold at the end of the scope
  void (*Run)();
};

const ScopeExit kScopeExits[] = {
    {"early return", 1, ReturnEarly},      {"exception", 1, ThrowInside}, {"in a vector", 4, KeepInVector},
    {"moved around", 1, MoveAround}, {"assigned over", 1, AssignOver},
};

TEST_F(CppApiTest, EachShareIsGivenBackOnceHoweverItsScopeEnds) {
  for (const ScopeExit &exit : kScopeExits) {
    SCOPED_TRACE(exit.Name);
    Reset();
    TakeSentinel();
    SharesInside = -1;
    exit.Run();
    EXPECT_EQ(1 + exit.Held, SharesInside);
    ExpectOnlySentinelLeft();
  }
}

// The thread's last error after the scope is what the host's code left there,
// not the cause of a failing end.
void CompletionRefused();

TEST_F(CppApiTest, TheDestructorKeepsTheHostsLastError) {
  {
    shadow_copy copy('C');
    CompletionRefused();  // the end sets its cause as the last error
    SetLastError(ERROR_FILE_NOT_FOUND);
  }
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(0, Shares());
  EXPECT_EQ(0, Counters().SnapshotsLive);
  EXPECT_EQ(1, Counters().BackupCompleteCalls);
}

// ---------------------------------------------------------------------------
// Two shares of one process: one copy, torn down only by the last end,
// whichever object that is.

TEST_F(CppApiTest, TwoSharesOfOneProcessShareOneCopyTornDownAtTheLast) {
  for (bool madeFirst : {true, false}) {
    SCOPED_TRACE(madeFirst ? "the object that made the copy ends first" : "the joined object ends first");
    Reset();
    shadow_copy made('c');
    EXPECT_EQ('C', made.letter());
    EXPECT_STREQ(L"0:\\", made.root());
    EXPECT_EQ(L"0:\\data\\file.db", made.path(L"data\\file.db"));
    vssshare::status_info status = vssshare::status();
    EXPECT_EQ('C', status.letter);
    EXPECT_EQ(1, status.count);
    shadow_copy joined('C');
    EXPECT_EQ(2, Shares());
    EXPECT_EQ(1, Counters().SnapshotsMade);

    shadow_copy &first = madeFirst ? made : joined;
    shadow_copy &last = madeFirst ? joined : made;
    EXPECT_FALSE(first.end());
    EXPECT_FALSE(first.active());
    EXPECT_EQ(1, Shares());
    EXPECT_EQ(1, Counters().SnapshotsLive);
    EXPECT_EQ(0, Counters().BackupCompleteCalls);
    EXPECT_TRUE(ZeroDefined());

    { shadow_copy dying = std::move(last); }  // its destructor ends the last share
    EXPECT_EQ(0, vssshare::status().letter);
    EXPECT_EQ(0, Shares());
    EXPECT_EQ(0, Counters().SnapshotsLive);
    EXPECT_EQ(1, Counters().BackupCompleteCalls);
    EXPECT_FALSE(ZeroDefined());
  }
}

// ---------------------------------------------------------------------------
// An end the library carried out, successful or not, empties the object: a
// second end() and the destructor give back nothing.

struct CarriedOutEnd {
  const char *Name;
  bool Sentinel;
  void (*Arrange)();
  errc Expected;  // errc{} for success
  unsigned long Cause;
};

void CompletionRefused() {
  FakeVss_SetFault(FAKEVSS_STEP_BACKUP_COMPLETE, FAKEVSS_FAULT_FAIL, static_cast<long>(kCompletionRefused),
                   FAKEVSS_ONCE);
}

const CarriedOutEnd kCarriedOutEnds[] = {
    {"a joined end", true, Nothing, errc{}, 0},
    {"the owner's end, completion not accepted", false, CompletionRefused, errc::completion_failed,
     kCompletionRefused},
};

TEST_F(CppApiTest, AnEndCarriedOutLeavesNothingForTheDestructor) {
  for (const CarriedOutEnd &end : kCarriedOutEnds) {
    SCOPED_TRACE(end.Name);
    Reset();
    if (end.Sentinel) TakeSentinel();
    {
      shadow_copy copy('C');
      end.Arrange();
      unsigned long cause = 12345;
      std::error_code ec = copy.end(&cause);
      if (end.Expected == errc{}) {
        EXPECT_FALSE(ec) << ec.message();
      } else {
        EXPECT_TRUE(ec == end.Expected) << ec.message();
        EXPECT_EQ(end.Cause, cause);
      }
      EXPECT_FALSE(copy.active());
      EXPECT_EQ(0, copy.letter());
      EXPECT_STREQ(L"", copy.root());
      EXPECT_EQ(end.Sentinel ? 1 : 0, Shares());

      ec = copy.end(&cause);  // nothing left to end
      EXPECT_TRUE(ec == errc::not_started);
      EXPECT_EQ(VSSSHARE_CAUSE_NOT_STARTED, cause);
    }
    if (end.Sentinel) {
      ExpectOnlySentinelLeft();
    } else {
      EXPECT_EQ(0, Counters().SnapshotsLive);
      EXPECT_EQ(1, Counters().BackupCompleteCalls);
    }
  }
}

// ---------------------------------------------------------------------------
// The owner's end refused while another process uses the copy.

TEST_F(CppApiTest, ARefusedEndKeepsTheShareAndEndsOnceAskedAgain) {
  shadow_copy owner('C');
  Joiner joiner;
  ASSERT_TRUE(joiner.Joined());
  ASSERT_EQ(2, Shares());
  for (int attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE("refused end " + std::to_string(attempt));
    unsigned long cause = 0;
    std::error_code ec = owner.end(&cause);
    EXPECT_TRUE(ec == errc::still_in_use) << ec.message();
    EXPECT_TRUE(ec == std::errc::device_or_resource_busy);
    EXPECT_EQ(VSSSHARE_CAUSE_STILL_IN_USE, cause);
    EXPECT_TRUE(owner.active());
    EXPECT_EQ('C', owner.letter());
    EXPECT_STREQ(L"0:\\", owner.root());
    EXPECT_EQ(2, Shares());
    EXPECT_EQ(1, Counters().SnapshotsLive);
  }
  EXPECT_EQ(0u, joiner.Leave());
  EXPECT_EQ(1, Shares());
  EXPECT_FALSE(owner.end());
  EXPECT_FALSE(owner.active());
  EXPECT_EQ(0, Shares());
  EXPECT_EQ(0, Counters().SnapshotsLive);
  EXPECT_EQ(1, Counters().BackupCompleteCalls);
}

// The destructor tries once: refused, the share stays with the library (its
// unload, or here the C API, gives it back later).
TEST_F(CppApiTest, TheDestructorEndsOnceAndARefusedShareStaysWithTheLibrary) {
  std::unique_ptr<Joiner> joiner;
  {
    shadow_copy owner('C');
    joiner.reset(new Joiner);
    ASSERT_TRUE(joiner->Joined());
    ASSERT_EQ(2, Shares());
  }
  EXPECT_EQ(2, Shares());
  EXPECT_EQ(1, Counters().SnapshotsLive);
  EXPECT_EQ(0u, joiner->Leave());
  EXPECT_EQ(1, Shares());
  EXPECT_EQ(0, Counters().BackupCompleteCalls);
  EXPECT_EQ(VSSSHARE_OK, VSS_End());
  EXPECT_EQ(VSSSHARE_E_NOT_STARTED, VSS_End());
  EXPECT_EQ(0, Counters().SnapshotsLive);
}

// ---------------------------------------------------------------------------
// The category: every result by its name, one category object in the program.

TEST_F(CppApiTest, ResultsAreErrorCodesOfTheLibrarysCategory) {
  struct Code {
    errc Value;
    vssshare_int32 Result;
    bool Invalid;  // == std::errc::invalid_argument
    bool Busy;     // == std::errc::device_or_resource_busy
  };
  const Code codes[] = {
      {errc::bad_argument, VSSSHARE_E_BAD_ARGUMENT, true, false},
      {errc::other_volume_in_use, VSSSHARE_E_OTHER_VOLUME_IN_USE, false, true},
      {errc::not_started, VSSSHARE_E_NOT_STARTED, false, false},
      {errc::still_in_use, VSSSHARE_E_STILL_IN_USE, false, true},
      {errc::shadow_copy_failed, VSSSHARE_E_SHADOW_COPY_FAILED, false, false},
      {errc::completion_failed, VSSSHARE_E_COMPLETION_FAILED, false, false},
      {errc::lock_failed, VSSSHARE_E_LOCK_FAILED, false, false},
      {errc::device_failed, VSSSHARE_E_DEVICE_FAILED, false, false},
      {errc::copy_lost, VSSSHARE_E_COPY_LOST, false, false},
  };
  const std::string unknown = vssshare::result_code(-42).message();
  EXPECT_NE(std::string::npos, unknown.find("-42")) << unknown;
  std::set<std::string> messages;
  for (const Code &code : codes) {
    std::error_code ec = vssshare::result_code(code.Result);
    SCOPED_TRACE(ec.message());
    EXPECT_TRUE(ec == code.Value);
    EXPECT_EQ(code.Result, ec.value());
    EXPECT_STREQ("vssshare", ec.category().name());
    EXPECT_EQ(code.Invalid, ec == std::errc::invalid_argument);
    EXPECT_EQ(code.Busy, ec == std::errc::device_or_resource_busy);
    EXPECT_NE(unknown, ec.message());
    messages.insert(ec.message());
  }
  EXPECT_EQ(sizeof codes / sizeof codes[0], messages.size()) << "two results with one message";
  EXPECT_FALSE(vssshare::result_code(VSSSHARE_OK));
  EXPECT_EQ(&vssshare::category(), &HeaderStrictCategory()) << "each file of the program has its own category";
}

// ---------------------------------------------------------------------------
// The example host, examples/cpp_host, copying from a frozen volume: the
// stand-in's frozen copy of a folder standing for C: is what "0:\" opens.

struct ExampleRun {
  const char *Name;
  std::wstring Arguments;  // {dest} stands for the destination file
  void (*Arrange)();
  DWORD Exit;
  const char *Says;     // in its standard output (copied) or error (failures)
  bool MakesCopy;       // a shadow copy is made and ended
  bool WritesDestination;
};

const char kFrozenText[] = "the file as it was when the copy was made\r\n";

const ExampleRun kExampleRuns[] = {
    {"copies", L"C:\\sub\\data.txt {dest}", Nothing, 0, "copied 0:\\sub\\data.txt to ", true, true},
    {"copies, --local", L"--local c:\\sub\\data.txt {dest}", Nothing, 0, "copied 0:\\sub\\data.txt to ", true,
     true},
    {"no such file", L"C:\\missing.txt {dest}", Nothing, 3, "cannot copy 0:\\missing.txt to ", true, false},
    {"no shadow copy", L"C:\\sub\\data.txt {dest}", ServiceRefuses, 2,
     "no shadow copy of C:: the shadow copy service did not make the copy; nothing is held (cause 0x80042316)",
     false, false},
    {"no destination", L"C:\\sub\\data.txt", Nothing, 1, "a source and a destination are needed", false, false},
    {"a relative source", L"sub\\data.txt {dest}", Nothing, 1, "the source must be a full path", false, false},
};

TEST_F(CppApiTest, TheExampleCopiesAFileFromTheFrozenVolume) {
  const std::wstring link = FakeVss_FrozenLinkPath();
  ASSERT_FALSE(link.empty()) << "frozen copies need Wine";
  for (const ExampleRun &run : kExampleRuns) {
    SCOPED_TRACE(run.Name);
    Reset();
    TempFolder live;  // stands for C:
    TempFolder out;
    WriteFile(live.Path / L"sub" / L"data.txt", kFrozenText);
    ASSERT_EQ(0, FakeVss_SetFrozenFolder(live.Path.c_str()));
    run.Arrange();
    const fs::path destination = out.Path / L"copied.txt";
    std::wstring arguments = run.Arguments;
    size_t at = arguments.find(L"{dest}");
    if (at != std::wstring::npos) arguments.replace(at, 6, L"\"" + destination.wstring() + L"\"");

    Child example(BesideThisProgram(L"vssshare_cpp_host.exe"), arguments, out.Path);
    EXPECT_EQ(run.Exit, example.Wait()) << example.Out() << example.Err();
    const std::string said = run.Exit == 0 ? example.Out() : example.Err();
    EXPECT_NE(std::string::npos, said.find(run.Says)) << said;
    EXPECT_EQ(run.WritesDestination, fs::exists(destination));
    if (run.WritesDestination) {
      EXPECT_EQ(kFrozenText, ReadFile(destination));
    }
    FakeVssCounters counters = Counters();
    EXPECT_EQ(run.MakesCopy ? 1 : 0, counters.SnapshotsMade);
    EXPECT_EQ(0, counters.SnapshotsLive);
    EXPECT_EQ(run.MakesCopy ? 1 : 0, counters.BackupCompleteCalls);
    EXPECT_TRUE(NothingAt(link)) << "the frozen copy's link is left";
  }
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  if (argc == 4 && wcscmp(argv[1], L"--joiner") == 0) {
    VSS_Init(VSSSHARE_MODE_LOCAL);
    return RunJoiner(argv[2], argv[3]);
  }
  vssshare::init(vssshare::mode::local);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
