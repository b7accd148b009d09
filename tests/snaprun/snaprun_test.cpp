// snaprun.exe run as a real process, the way a user runs it: from tests/bin,
// beside the shipped vssshare.dll and the stand-in shadow copy service, with
// childprobe.exe as its command. The test reads what snaprun printed and
// returned, what the command saw (childprobe's report), and what the stand-in
// service went through.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "fakevss_control.h"
#include "named_event.h"
#include "run_kit.h"
#include "test_files.h"
#include "test_helpers.h"
#include "vssshare.h"

namespace {

using runkit::InheritableFile;
using runkit::RedirectedStartup;
using runkit::Utf8;
using snaptest::kLimitMs;
using snaptest::NamedEvent;
using vsstest::Quote;
using vsstest::TempFolder;
using vsstest::UniqueName;

const DWORD kPollMs = 20;

// snaprun's documented exit codes.
const DWORD kExitUsage = 64;
const DWORD kExitLibrary = 65;
const DWORD kExitOtherVolume = 66;
const DWORD kExitShadowCopy = 67;
const DWORD kExitDevice = 68;
const DWORD kExitLock = 69;
const DWORD kExitCommand = 70;
const DWORD kExitInterrupted = 71;
const DWORD kExitNothingToJoin = 72;
const DWORD kExitCopyLost = 73;

std::wstring Wide(const std::string &utf8) {
  if (utf8.empty()) return std::wstring();
  int chars = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), NULL, 0);
  std::wstring out(static_cast<size_t>(chars), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), &out[0], chars);
  return out;
}

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// The file's bytes; empty when it cannot be opened (a report never written).
std::string ReadWholeFile(const std::wstring &path) {
  std::string text;
  vsstest::ReadWholeFile(path, &text);
  return text;
}

// How childprobe behaves in one run (see the top of childprobe.cpp).
struct Probe {
  std::wstring Report;   // report file, none when empty
  std::wstring Started;  // event set once the report is written
  std::wstring Wait;     // event waited for before exiting
  int ExitCode = 0;
  const wchar_t *Ctrl = L"";  // "ignore" or "exit": what it does on Ctrl+C
};

// `probe` set to signal `started` once it runs and then to stay until
// `release` is set, so that a test can act while the command runs.
Probe Held(const NamedEvent &started, const NamedEvent &release, Probe probe = Probe()) {
  probe.Started = started.Name;
  probe.Wait = release.Name;
  return probe;
}

// Sets variables for the processes started while it lives; the test
// process's own environment is what children inherit.
class ScopedEnvironment {
 public:
  ~ScopedEnvironment() {
    for (const std::wstring &name : Names) SetEnvironmentVariableW(name.c_str(), NULL);
  }
  void Set(const wchar_t *name, const std::wstring &value) {
    if (value.empty()) return;
    SetEnvironmentVariableW(name, value.c_str());
    Names.push_back(name);
  }
  void SetProbe(const Probe &probe) {
    Set(L"PROBE_REPORT", probe.Report);
    Set(L"PROBE_STARTED", probe.Started);
    Set(L"PROBE_WAIT", probe.Wait);
    Set(L"PROBE_EXIT", std::to_wstring(probe.ExitCode));
    Set(L"PROBE_CTRL", probe.Ctrl);
  }

 private:
  std::vector<std::wstring> Names;
};

std::wstring SnaprunPath() { return vsstest::BesideThisProgram(L"snaprun.exe"); }
std::wstring ProbePath() { return vsstest::BesideThisProgram(L"childprobe.exe"); }

// One snaprun.exe process, its standard output and error going to files.
class Snaprun {
 public:
  Snaprun(const TempFolder &folder, const std::wstring &arguments, const Probe &probe = Probe(),
          const std::wstring &program = SnaprunPath()) {
    ZeroMemory(&Info, sizeof Info);
    std::wstring tag = UniqueName(L"run");
    OutPath = folder.File(tag + L".out");
    ErrPath = folder.File(tag + L".err");
    HANDLE out = InheritableFile(OutPath);
    HANDLE err = InheritableFile(ErrPath);
    STARTUPINFOW startup = RedirectedStartup(out, err);
    std::wstring commandLine = Quote(program) + L" " + arguments;
    ScopedEnvironment environment;
    environment.SetProbe(probe);
    if (!CreateProcessW(NULL, &commandLine[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &Info))
      ADD_FAILURE() << "cannot start snaprun: error " << GetLastError();
    else
      CloseHandle(Info.hThread);
    CloseHandle(out);
    CloseHandle(err);
  }

  ~Snaprun() {
    if (Info.hProcess == NULL) return;
    if (WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(Info.hProcess, 9);
      WaitForSingleObject(Info.hProcess, kLimitMs);
    }
    CloseHandle(Info.hProcess);
  }

  // The exit code; STILL_ACTIVE, a failure and a kill when it did not end in time.
  DWORD Wait(DWORD timeoutMs = kLimitMs) {
    if (Info.hProcess == NULL) return STILL_ACTIVE;
    if (WaitForSingleObject(Info.hProcess, timeoutMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "snaprun did not end; stderr: " << Err();
      TerminateProcess(Info.hProcess, 9);
      WaitForSingleObject(Info.hProcess, kLimitMs);
      return STILL_ACTIVE;
    }
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(Info.hProcess, &code);
    return code;
  }

  bool Running() const {
    return Info.hProcess != NULL && WaitForSingleObject(Info.hProcess, 0) == WAIT_TIMEOUT;
  }

  HANDLE Process() const { return Info.hProcess; }

  // Waits until standard error holds `part`; false (and a failure) when
  // snaprun exits without it or it does not come in time.
  bool WaitForErr(const std::string &part) {
    for (DWORD waited = 0; waited < kLimitMs; waited += kPollMs) {
      bool ended = !Running();
      if (Contains(Err(), part)) return true;
      if (ended) break;
      Sleep(kPollMs);
    }
    ADD_FAILURE() << "no \"" << part << "\" on snaprun's stderr: " << Err();
    return false;
  }

  std::string Out() const { return ReadWholeFile(OutPath); }
  std::string Err() const { return ReadWholeFile(ErrPath); }

 private:
  PROCESS_INFORMATION Info;
  std::wstring OutPath;
  std::wstring ErrPath;

  Snaprun(const Snaprun &) = delete;
  Snaprun &operator=(const Snaprun &) = delete;
};

struct Result {
  DWORD ExitCode;
  std::string Out;
  std::string Err;
};

Result RunSnaprun(const TempFolder &folder, const std::wstring &arguments,
                  const Probe &probe = Probe(), const std::wstring &program = SnaprunPath()) {
  Snaprun run(folder, arguments, probe, program);
  Result result;
  result.ExitCode = run.Wait();
  result.Out = run.Out();
  result.Err = run.Err();
  return result;
}

// A regular expression that matches `text` and nothing else.
std::string Literal(const std::string &text) {
  static const std::string kMetacharacters = "\\^$.|?*+()[]{}";
  std::string pattern;
  for (char c : text) {
    if (kMetacharacters.find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

// snaprun's progress lines on standard error, as patterns for ExpectErrLines.
std::string Making(char drive) {
  return Literal(std::string("snaprun: making a shadow copy of ") + drive +
                 ":; this can take a minute while writers freeze");
}
// How long the start took is checked for its form, never its value.
std::string Ready(char drive) {
  return Literal(std::string("snaprun: the shadow copy of ") + drive + ": is ready after ") +
         "[0-9]+\\.[0-9] s";
}
std::string Joined(char drive, int processes) {
  return Literal(std::string("snaprun: joined the shadow copy of ") + drive +
                 ": in use, now used by " + std::to_string(processes) + " processes");
}
std::string Keeping(char drive, int others) {
  return Literal(std::string("snaprun: the command has finished; keeping the shadow copy of ") + drive +
                 ": for the " + std::to_string(others) + (others == 1 ? " process" : " processes") +
                 " still using it (Ctrl+C ends it at once)");
}

// Expects standard error to be exactly these lines, each ending in CR LF and
// matching its pattern as a whole.
void ExpectErrLines(const std::string &err, const std::vector<std::string> &patterns) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < err.size();) {
    size_t end = err.find("\r\n", start);
    lines.push_back(err.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      ADD_FAILURE() << "the last line has no line break: " << err;
      break;
    }
    start = end + 2;
  }
  EXPECT_EQ(patterns.size(), lines.size()) << err;
  for (size_t i = 0; i < lines.size() && i < patterns.size(); i++)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
        << "line " << i + 1 << ": " << lines[i] << "\nexpected: " << patterns[i];
}

// snaprun's failures are one line on standard error, the last one, after
// the progress lines in `progress`.
void ExpectFailureLine(const Result &result, std::vector<std::string> progress, const std::string &part) {
  progress.push_back(Literal("snaprun: ") + ".*" + Literal(part) + ".*");
  ExpectErrLines(result.Err, progress);
  EXPECT_EQ("", result.Out);
}

void ExpectOneErrorLine(const Result &result, const std::string &part) {
  ExpectFailureLine(result, {}, part);
}

std::string Hex(DWORD code) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(code));
  return text;
}

// A cause as snaprun gives one the system has wording for: the system's own
// text without its full stop, and the code.
std::string SystemCause(DWORD code) {
  wchar_t text[512];
  DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, code,
                                0, text, 512, NULL);
  while (length > 0 && wcschr(L"\r\n .", text[length - 1]) != NULL) length--;
  if (length == 0) return "error " + Hex(code);
  return Utf8(std::wstring(text, length)) + ", " + Hex(code);
}

// What childprobe wrote about its run.
struct Report {
  bool Whole = false;  // written to its end
  std::map<std::string, std::wstring> Values;
  std::vector<std::wstring> Arguments;  // argv[1] on
};

std::wstring Unescaped(const std::wstring &text) {
  std::wstring out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != L'\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    wchar_t next = text[++i];
    out += next == L'n' ? L'\n' : next == L'r' ? L'\r' : next;
  }
  return out;
}

Report ReadReport(const std::wstring &path) {
  Report report;
  std::string text = ReadWholeFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line == "end") {
      report.Whole = true;
      break;
    }
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    report.Values[line.substr(0, equals)] = Unescaped(Wide(line.substr(equals + 1)));
  }
  int count = _wtoi(report.Values["argc"].c_str());
  for (int i = 1; i < count; i++)
    report.Arguments.push_back(report.Values["arg" + std::to_string(i)]);
  return report;
}

FakeVssCounters Counters() {
  FakeVssCounters counters;
  FakeVss_GetCounters(&counters);
  return counters;
}

class SnaprunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeVss_Reset();
    ASSERT_TRUE(vsstest::RemoveStrayExposureDevice());
  }

  void TearDown() override { ExpectNothingHeld(); }

  // After every run: no requester, async object or shadow copy left alive,
  // no "0:", no count left in the shared record.
  static void ExpectNothingHeld() {
    FakeVssCounters counters = Counters();
    EXPECT_EQ(0, counters.ComponentsLive);
    EXPECT_EQ(0, counters.AsyncLive);
    EXPECT_EQ(0, counters.SnapshotsLive);
    EXPECT_EQ(L"", vsstest::QueryExposureDevice());
    vsstest::SharedRecordView record = vsstest::ReadSharedRecord(true);
    if (record.Present) EXPECT_EQ(0u, record.Count);
  }

  // "<options> -- childprobe.exe <rest>"
  static std::wstring ProbeCommand(const std::wstring &options, const std::wstring &rest = L"") {
    std::wstring arguments = options + L" -- " + Quote(ProbePath());
    return rest.empty() ? arguments : arguments + L" " + rest;
  }

  Probe Reporting(const wchar_t *name) {
    Probe probe;
    probe.Report = Folder.File(name);
    return probe;
  }

  TempFolder Folder;
};

TEST_F(SnaprunTest, PassesTheCommandsExitCodeThroughAndEndsTheShadowCopy) {
  const int codes[] = {0, 1, 7, 16, 255, 1000, -1};
  for (int code : codes) {
    SCOPED_TRACE(code);
    FakeVss_Reset();
    Probe probe;
    probe.ExitCode = code;
    Result result = RunSnaprun(Folder, ProbeCommand(L"C:"), probe);
    EXPECT_EQ(static_cast<DWORD>(code), result.ExitCode);
    ExpectErrLines(result.Err, {Making('C'), Ready('C')});
    FakeVssCounters counters = Counters();
    EXPECT_EQ(1, counters.SnapshotsMade);
    EXPECT_EQ(1, counters.BackupCompleteCalls);
    ExpectNothingHeld();
  }
}

// The text after "--" is what a user would type; the command must see each
// argument as the C runtime splits that text.
TEST_F(SnaprunTest, CommandReceivesItsArgumentsUnchanged) {
  struct Case {
    const wchar_t *Typed;
    std::vector<std::wstring> Expected;
  };
  const Case cases[] = {
      {L"a b", {L"a", L"b"}},
      {L"\"with space\" \"tab\there\"", {L"with space", L"tab\there"}},
      {L"\"\"", {L""}},
      {L"\"\" x \"\"", {L"", L"x", L""}},
      {L"\"say \\\"hi\\\"\"", {L"say \"hi\""}},
      {L"\\\"", {L"\""}},
      {L"\"C:\\dir with space\\\\\"", {L"C:\\dir with space\\"}},
      {L"C:\\dir\\ \\\\server\\share\\", {L"C:\\dir\\", L"\\\\server\\share\\"}},
      {L"a\\\\\\\"b \"c\\\\\\\\\"", {L"a\\\"b", L"c\\\\"}},
      {L"x\"y z\"w", {L"xy zw"}},
      {L"\"a\"\"b\"", {L"a\"b"}},
      {L"\"new\nline\"", {L"new\nline"}},
      {L"\"\u00fcn\u00efc\u00f6d\u00e9 \u2603\"", {L"\u00fcn\u00efc\u00f6d\u00e9 \u2603"}},
      // snaprun's own options after "--" belong to the command.
      {L"-- --help --status C: /?", {L"--", L"--help", L"--status", L"C:", L"/?"}},
      {L"0:\\data D:\\backup /mir", {L"0:\\data", L"D:\\backup", L"/mir"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Utf8(c.Typed));
    FakeVss_Reset();
    Probe probe = Reporting(L"arguments.txt");
    DeleteFileW(probe.Report.c_str());
    Result result = RunSnaprun(Folder, ProbeCommand(L"C:", c.Typed), probe);
    EXPECT_EQ(0u, result.ExitCode) << result.Err;
    Report report = ReadReport(probe.Report);
    ASSERT_TRUE(report.Whole);
    EXPECT_EQ(c.Expected, report.Arguments) << Utf8(report.Values["cmdline"]);
    ExpectNothingHeld();
  }
}

TEST_F(SnaprunTest, FindsACommandWhosePathHasSpaces) {
  std::wstring folder = Folder.File(L"with space\\");
  ASSERT_TRUE(CreateDirectoryW(folder.c_str(), NULL));
  std::wstring program = folder + L"child probe.exe";
  ASSERT_TRUE(CopyFileW(ProbePath().c_str(), program.c_str(), FALSE));
  Probe probe = Reporting(L"spaces.txt");
  Result result = RunSnaprun(Folder, L"C: -- " + Quote(program) + L" one", probe);
  EXPECT_EQ(0u, result.ExitCode) << result.Err;
  Report report = ReadReport(probe.Report);
  ASSERT_TRUE(report.Whole);
  EXPECT_EQ(std::vector<std::wstring>{L"one"}, report.Arguments);
}

// Every spelling of a drive names the same volume; the command finds the
// frozen volume under "0:\", which goes away with the shadow copy.
TEST_F(SnaprunTest, CommandSeesTheShadowCopyOfTheNamedDriveUnder0) {
  struct Case {
    const wchar_t *Drive;
    const char *Volume;
  };
  const Case cases[] = {
      {L"C", "C:\\"}, {L"c", "C:\\"}, {L"C:", "C:\\"}, {L"c:\\", "C:\\"}, {L"--local d:", "D:\\"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Utf8(c.Drive));
    FakeVss_Reset();
    Probe probe = Reporting(L"device.txt");
    Result result = RunSnaprun(Folder, ProbeCommand(c.Drive), probe);
    EXPECT_EQ(0u, result.ExitCode) << result.Err;
    Report report = ReadReport(probe.Report);
    ASSERT_TRUE(report.Whole);
    EXPECT_EQ(L"0:\\", report.Values["root"]);
    EXPECT_EQ(L"\\Device\\HarddiskVolumeShadowCopy1", report.Values["device"]);
    EXPECT_TRUE(FakeVss_LogHasLineStarting(std::string("C1.AddToSnapshotSet(\"") + c.Volume + "\","));
    ExpectNothingHeld();
  }
}

// Two snapruns at once: the second joins the first one's shadow copy; the
// first, whose command ends first, keeps the copy until the second is done.
TEST_F(SnaprunTest, OwnerWaitsForTheSnaprunThatJoinedItsShadowCopy) {
  const wchar_t *joinerOptions[] = {L"C:", L"--join c"};
  for (const wchar_t *options : joinerOptions) {
    SCOPED_TRACE(Utf8(options));
    FakeVss_Reset();
    NamedEvent ownerStarted, ownerRelease, joinerStarted, joinerRelease;
    Probe ownerProbe = Held(ownerStarted, ownerRelease);
    ownerProbe.ExitCode = 3;
    Snaprun owner(Folder, ProbeCommand(L"C:"), ownerProbe);
    ASSERT_TRUE(ownerStarted.Wait());

    Probe joinerProbe = Held(joinerStarted, joinerRelease, Reporting(L"joiner.txt"));
    joinerProbe.ExitCode = 5;
    Snaprun joiner(Folder, ProbeCommand(options), joinerProbe);
    ASSERT_TRUE(joinerStarted.Wait());
    EXPECT_EQ(L"\\Device\\HarddiskVolumeShadowCopy1", ReadReport(joinerProbe.Report).Values["device"]);
    EXPECT_EQ("C: 2 processes\r\n", RunSnaprun(Folder, L"--status").Out);

    ownerRelease.Set();
    ASSERT_TRUE(owner.WaitForErr("keeping the shadow copy of C:"));
    EXPECT_TRUE(owner.Running());
    EXPECT_EQ(1, Counters().SnapshotsLive);
    EXPECT_EQ(L"\\Device\\HarddiskVolumeShadowCopy1", vsstest::QueryExposureDevice());

    joinerRelease.Set();
    EXPECT_EQ(5u, joiner.Wait());
    ExpectErrLines(joiner.Err(), {Joined('C', 2)});
    EXPECT_EQ(3u, owner.Wait());
    ExpectErrLines(owner.Err(), {Making('C'), Ready('C'), Keeping('C', 1)});
    FakeVssCounters counters = Counters();
    EXPECT_EQ(1, counters.ComponentsCreated);
    EXPECT_EQ(1, counters.SnapshotsMade);
    ExpectNothingHeld();
  }
}

// A joined snaprun killed while the owner waits for it: the owner's next try
// finds it dead and ends the copy, and exits with its command's code. The
// killed snaprun's command runs on, with every handle it inherited: nothing
// of that keeps the dead snaprun's share alive.
TEST_F(SnaprunTest, OwnerWaitingForAKilledJoinerEndsAndExitsWithItsCommandsCode) {
  NamedEvent ownerStarted, ownerRelease, joinerStarted, joinerRelease;
  Probe ownerProbe = Held(ownerStarted, ownerRelease);
  ownerProbe.ExitCode = 3;
  Snaprun owner(Folder, ProbeCommand(L"C:"), ownerProbe);
  ASSERT_TRUE(ownerStarted.Wait());
  Probe joinerProbe = Held(joinerStarted, joinerRelease, Reporting(L"joiner.txt"));
  Snaprun joiner(Folder, ProbeCommand(L"C:"), joinerProbe);
  ASSERT_TRUE(joinerStarted.Wait());
  DWORD command = static_cast<DWORD>(_wtol(ReadReport(joinerProbe.Report).Values["pid"].c_str()));
  HANDLE commandProcess = OpenProcess(SYNCHRONIZE, FALSE, command);
  ASSERT_TRUE(commandProcess != NULL) << "the joiner's command, pid " << command;

  ownerRelease.Set();
  ASSERT_TRUE(owner.WaitForErr("keeping the shadow copy of C:"));
  TerminateProcess(joiner.Process(), 9);
  EXPECT_EQ(9u, joiner.Wait());
  EXPECT_EQ(3u, owner.Wait());
  ExpectErrLines(owner.Err(), {Making('C'), Ready('C'), Keeping('C', 1)});
  EXPECT_EQ(0, Counters().SnapshotsLive);
  EXPECT_EQ(1, Counters().BackupCompleteCalls);
  EXPECT_EQ(L"", vsstest::QueryExposureDevice());
  // The killed snaprun's command, still running, holds its output files:
  // it ends before the test's folder goes.
  joinerRelease.Set();
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(commandProcess, kLimitMs));
  CloseHandle(commandProcess);
}

TEST_F(SnaprunTest, JoinedSnaprunLeavesWithoutEndingTheOwnersShadowCopy) {
  NamedEvent ownerStarted, ownerRelease;
  Snaprun owner(Folder, ProbeCommand(L"C:"), Held(ownerStarted, ownerRelease));
  ASSERT_TRUE(ownerStarted.Wait());

  Probe joinerProbe;
  joinerProbe.ExitCode = 2;
  Result joined = RunSnaprun(Folder, ProbeCommand(L"--join C:"), joinerProbe);
  EXPECT_EQ(2u, joined.ExitCode);
  ExpectErrLines(joined.Err, {Joined('C', 2)});
  EXPECT_EQ(1, Counters().SnapshotsLive);
  EXPECT_EQ("C: 1 process\r\n", RunSnaprun(Folder, L"--status").Out);

  ownerRelease.Set();
  EXPECT_EQ(0u, owner.Wait());
  ExpectErrLines(owner.Err(), {Making('C'), Ready('C')});
  EXPECT_EQ(1, Counters().SnapshotsMade);
}

TEST_F(SnaprunTest, RefusesASecondVolumeWhileOneIsShadowCopied) {
  NamedEvent ownerStarted, ownerRelease;
  Snaprun owner(Folder, ProbeCommand(L"C:"), Held(ownerStarted, ownerRelease));
  ASSERT_TRUE(ownerStarted.Wait());

  Probe refusedProbe = Reporting(L"refused.txt");
  Result refused = RunSnaprun(Folder, ProbeCommand(L"D:"), refusedProbe);
  EXPECT_EQ(kExitOtherVolume, refused.ExitCode);
  ExpectOneErrorLine(refused, "a shadow copy of C: is in use (1 process), so D: cannot be");
  EXPECT_FALSE(vsstest::Exists(refusedProbe.Report));

  ownerRelease.Set();
  EXPECT_EQ(0u, owner.Wait());
  EXPECT_EQ(1, Counters().SnapshotsMade);
}

// Failures before the command runs: one line saying what to do, a code of
// its own, the command never started, and nothing left held.
TEST_F(SnaprunTest, ReportsStartFailuresAndRunsNothing) {
  // An existing definition of "0:" makes the library's definition fail under
  // Wine, which does not stack definitions as Windows does.
  const wchar_t kOtherDevice[] = L"\\Device\\SomeoneElses";
  std::wstring lonely = Folder.File(L"alone\\");
  CreateDirectoryW(lonely.c_str(), NULL);
  CopyFileW(SnaprunPath().c_str(), (lonely + L"snaprun.exe").c_str(), FALSE);

  enum Arrange { kNothing, kServiceFails, kDeviceTaken };
  struct Case {
    const char *Name;
    Arrange Before;
    std::wstring Options;
    std::wstring Program;
    DWORD ExitCode;
    const char *Message;
    long CopiesMade;
    bool Makes;  // it set out to make a copy, and said so
  };
  const Case cases[] = {
      {"service refuses", kServiceFails, L"C:", SnaprunPath(), kExitShadowCopy,
       "(VSS_E_PROVIDER_VETO, 0x80042306)", 0, true},
      {"0: taken", kDeviceTaken, L"C:", SnaprunPath(), kExitDevice, "the device name 0: is in use", 1,
       true},
      {"nothing to join", kNothing, L"--join C:", SnaprunPath(), kExitNothingToJoin,
       "no shadow copy in use to join", 0, false},
      {"no vssshare.dll", kNothing, L"C:", lonely + L"snaprun.exe", kExitLibrary,
       "alone\\vssshare.dll", 0, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    FakeVss_Reset();
    if (c.Before == kServiceFails)
      FakeVss_SetFault(FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_FAIL, 0x80042306L, FAKEVSS_ONCE);
    if (c.Before == kDeviceTaken)
      ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"0:", kOtherDevice));
    Probe probe = Reporting(L"never.txt");
    Result result = RunSnaprun(Folder, ProbeCommand(c.Options), probe, c.Program);
    EXPECT_EQ(c.ExitCode, result.ExitCode);
    ExpectFailureLine(result, c.Makes ? std::vector<std::string>{Making('C')} : std::vector<std::string>{},
                      c.Message);
    EXPECT_FALSE(vsstest::Exists(probe.Report));
    EXPECT_EQ(c.CopiesMade, Counters().SnapshotsMade);
    if (c.Before == kDeviceTaken) {
      EXPECT_EQ(kOtherDevice, vsstest::QueryExposureDevice());
      DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"0:", NULL);
    }
    ExpectNothingHeld();
  }
}

TEST_F(SnaprunTest, EndsTheShadowCopyWhenTheCommandCannotBeStarted) {
  Result result = RunSnaprun(Folder, L"C: -- no-such-program-here.exe 0:\\x");
  EXPECT_EQ(kExitCommand, result.ExitCode);
  ExpectFailureLine(result, {Making('C'), Ready('C')}, "cannot start \"no-such-program-here.exe\"");
  FakeVssCounters counters = Counters();
  EXPECT_EQ(1, counters.SnapshotsMade);
  EXPECT_EQ(1, counters.BackupCompleteCalls);
}

// Trouble at the end, after the shadow copy served the command: a warning
// with its cause, the copy ended all the same, and the command's own exit
// code. --quiet leaves out the progress lines, never the warning.
TEST_F(SnaprunTest, WarnsAboutTroubleAtTheEndAndKeepsTheCommandsExitCode) {
  struct Case {
    const char *Name;
    bool FailCompletion;  // otherwise "0:" vanishes while the command runs
    const wchar_t *Options;
    std::string Warning;  // the whole line
  };
  const std::string kCompletionRefused =
      "snaprun: warning: the shadow copy service did not accept the end of the backup "
      "(VSS_E_BAD_STATE, 0x80042301); the shadow copy was ended all the same";
  const Case cases[] = {
      {"completion refused", true, L"C:", kCompletionRefused},
      {"completion refused, quiet", true, L"--quiet C:", kCompletionRefused},
      // Removing a name that is not defined fails with ERROR_FILE_NOT_FOUND.
      {"0: removed by someone else", false, L"C:",
       "snaprun: warning: the device name 0: could not be removed (" + SystemCause(ERROR_FILE_NOT_FOUND) +
           "); the shadow copy was ended all the same"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    FakeVss_Reset();
    if (c.FailCompletion)
      FakeVss_SetFault(FAKEVSS_STEP_BACKUP_COMPLETE, FAKEVSS_FAULT_FAIL, 0x80042301L, FAKEVSS_ONCE);
    NamedEvent started, release;
    Probe probe = Held(started, release);
    probe.ExitCode = 4;
    Snaprun run(Folder, ProbeCommand(c.Options), probe);
    ASSERT_TRUE(started.Wait());
    if (!c.FailCompletion) EXPECT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"0:", NULL));
    release.Set();
    EXPECT_EQ(4u, run.Wait());
    bool quiet = std::wstring(c.Options).find(L"--quiet") != std::wstring::npos;
    std::vector<std::string> lines;
    if (!quiet) lines = {Making('C'), Ready('C')};
    lines.push_back(Literal(c.Warning));
    ExpectErrLines(run.Err(), lines);
    EXPECT_EQ(1, Counters().BackupCompleteCalls);
    ExpectNothingHeld();
  }
}

TEST_F(SnaprunTest, StatusShowsTheShadowCopyOfTheChosenObjects) {
  const wchar_t *asks[] = {L"--status", L"--global --status", L"--status --join", L"--local --status"};
  for (const wchar_t *ask : asks) {
    SCOPED_TRACE(Utf8(ask));
    Result result = RunSnaprun(Folder, ask);
    EXPECT_EQ(0u, result.ExitCode);
    EXPECT_EQ("no shadow copy in use\r\n", result.Out);
    EXPECT_EQ("", result.Err);
  }

  NamedEvent started, release;
  Snaprun owner(Folder, ProbeCommand(L"d"), Held(started, release));
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ("D: 1 process\r\n", RunSnaprun(Folder, L"--status").Out);
  EXPECT_EQ("D: 1 process\r\n", RunSnaprun(Folder, L"--join --status").Out);
  // The session's own objects are others than the global ones.
  EXPECT_EQ("no shadow copy in use\r\n", RunSnaprun(Folder, L"--local --status").Out);
  release.Set();
  EXPECT_EQ(0u, owner.Wait());
}

TEST_F(SnaprunTest, RejectsBadUsageBeforeMakingAnything) {
  struct Case {
    const wchar_t *Arguments;
    const char *Message;
  };
  const Case cases[] = {
      {L"", "usage: snaprun"},
      {L"C:", "no command given"},
      {L"C: --", "no command after --"},
      {L"-- childprobe.exe", "no drive given"},
      {L"C: childprobe.exe", "put -- between the drive and the command"},
      {L"C: D: -- childprobe.exe", "put -- between"},
      {L"CC -- childprobe.exe", "\"CC\" is not a drive"},
      {L"1: -- childprobe.exe", "\"1:\" is not a drive"},
      {L"C:/ -- childprobe.exe", "\"C:/\" is not a drive"},
      {L"C:\\data -- childprobe.exe", "is not a drive"},
      {L"\"\" -- childprobe.exe", "\"\" is not a drive"},
      {L"\u00c4: -- childprobe.exe", "is not a drive"},
      {L"--bogus C: -- childprobe.exe", "unknown option \"--bogus\""},
      {L"--local --join C: -- childprobe.exe", "choose one of --local, --global and --join"},
      {L"--status C:", "--status takes no drive or command"},
      {L"--status -- childprobe.exe", "--status takes no drive or command"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(Utf8(c.Arguments));
    Result result = RunSnaprun(Folder, c.Arguments);
    EXPECT_EQ(kExitUsage, result.ExitCode);
    ExpectOneErrorLine(result, c.Message);
    EXPECT_TRUE(Contains(result.Err, "snaprun --help"));
  }
  EXPECT_EQ(0, Counters().ComponentsCreated);
}

TEST_F(SnaprunTest, HelpListsUsageModesAndEveryExitCode) {
  const wchar_t *asks[] = {L"--help", L"-h", L"/?", L"--local --help"};
  for (const wchar_t *ask : asks) {
    SCOPED_TRACE(Utf8(ask));
    Result result = RunSnaprun(Folder, ask);
    EXPECT_EQ(0u, result.ExitCode);
    EXPECT_EQ("", result.Err);
    EXPECT_EQ(0u, result.Out.find(
                      "Usage: snaprun [--local | --global | --join] [--quiet] DRIVE -- COMMAND "
                      "[ARGUMENTS...]\r\n"));
    for (const char *part : {"--global", "--local", "--join", "--quiet", "--status", "--version",
                             "VSSSHARE_ROOT", "  64  usage error", "  65  ", "  66  ", "  67  ", "  68  ",
                             "  69  ", "  70  ", "  71  interrupted", "  72  ", "  73  "})
      EXPECT_TRUE(Contains(result.Out, part)) << part;
  }
  Result version = RunSnaprun(Folder, L"--version");
  EXPECT_EQ(0u, version.ExitCode);
  EXPECT_EQ("snaprun 1.0.0.1\r\n", version.Out);
  EXPECT_EQ("", version.Err);
}

// snaprun run by ctrlsender.exe, in a console of its own that gets Ctrl+C
// once `ready` is set.
class InterruptedRun {
 public:
  InterruptedRun(const TempFolder &folder, const std::wstring &snaprunArguments, const Probe &probe,
                 const NamedEvent &ready)
      : ErrPath(folder.File(UniqueName(L"ctrl") + L".err")) {
    ZeroMemory(&Info, sizeof Info);
    ScopedEnvironment environment;
    environment.SetProbe(probe);
    environment.Set(L"CTRL_COMMAND", Quote(SnaprunPath()) + L" " + snaprunArguments);
    environment.Set(L"CTRL_STDOUT", folder.File(UniqueName(L"ctrl") + L".out"));
    environment.Set(L"CTRL_STDERR", ErrPath);
    environment.Set(L"CTRL_READY", ready.Name);
    std::wstring commandLine = Quote(vsstest::BesideThisProgram(L"ctrlsender.exe"));
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    if (!CreateProcessW(NULL, &commandLine[0], NULL, NULL, FALSE, 0, NULL, NULL, &startup, &Info))
      ADD_FAILURE() << "cannot start ctrlsender: error " << GetLastError();
    else
      CloseHandle(Info.hThread);
  }
  ~InterruptedRun() {
    if (Info.hProcess == NULL) return;
    // ctrlsender ends itself and snaprun within its own limits.
    WaitForSingleObject(Info.hProcess, 3 * kLimitMs);
    CloseHandle(Info.hProcess);
  }

  // snaprun's exit code (ctrlsender's codes 200-202 for its own failures).
  DWORD Wait() {
    if (Info.hProcess == NULL || WaitForSingleObject(Info.hProcess, 3 * kLimitMs) != WAIT_OBJECT_0)
      return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(Info.hProcess, &code);
    return code;
  }

  std::string Err() const { return ReadWholeFile(ErrPath); }

 private:
  PROCESS_INFORMATION Info;
  std::wstring ErrPath;
};

// Ctrl+C reaches snaprun and its command alike. A command that stops on it
// ends at once; one that ignores it is terminated. Either way the shadow copy
// is ended before snaprun exits.
//
// Wine delivers only Ctrl+C, and only to a whole console (not to a process
// group, so not Ctrl+Break); snaprun's handler treats both alike. Wine's own
// handler ends a program with exit code 0 rather than Windows'
// STATUS_CONTROL_C_EXIT, so a probe that exits does that itself, as Windows
// would.
TEST_F(SnaprunTest, CtrlCStopsTheCommandAndEndsTheShadowCopy) {
  const wchar_t *commandReactions[] = {L"exit", L"ignore"};
  for (const wchar_t *reaction : commandReactions) {
    SCOPED_TRACE(Utf8(reaction));
    FakeVss_Reset();
    NamedEvent started, never;
    Probe probe = Held(started, never, Reporting(L"interrupted.txt"));
    probe.Ctrl = reaction;
    InterruptedRun run(Folder, ProbeCommand(L"C:"), probe, started);
    EXPECT_EQ(kExitInterrupted, run.Wait());
    ExpectErrLines(run.Err(), {Making('C'), Ready('C'),
                               Literal("snaprun: interrupted; the command was stopped and the shadow "
                                       "copy was ended")});

    // snaprun waits for its command before it ends the copy.
    DWORD pid = static_cast<DWORD>(_wtoi(ReadReport(probe.Report).Values["pid"].c_str()));
    HANDLE command = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (command != NULL) {
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(command, 0));
      CloseHandle(command);
    }
    EXPECT_EQ(1, Counters().BackupCompleteCalls);
    ExpectNothingHeld();
  }
}

// An interrupt while the service is still making the copy: snaprun lets the
// start finish, runs nothing, and ends the copy.
TEST_F(SnaprunTest, CtrlCDuringTheStartEndsTheShadowCopy) {
  FakeVss_SetFault(FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_BLOCK, 0, FAKEVSS_ONCE);
  NamedEvent blocked, never;
  Probe probe;
  probe.Wait = never.Name;  // should the event come late, the command is stopped
  InterruptedRun run(Folder, ProbeCommand(L"C:"), probe, blocked);
  ASSERT_EQ(1, FakeVss_WaitBlocked(kLimitMs));
  blocked.Set();
  // Give the event time to arrive before the start goes on; a late one is
  // handled as an interrupt of the command, with the same outcome.
  Sleep(500);
  FakeVss_Unblock();
  EXPECT_EQ(kExitInterrupted, run.Wait());
  ExpectErrLines(run.Err(), {Making('C'), Ready('C'),
                             "snaprun: interrupted; the command was (not started|stopped) and the "
                             "shadow copy was ended"});
  EXPECT_EQ(1, Counters().SnapshotsMade);
}

// An owner waiting for others can still be interrupted: it does not hang on
// a joined process that never finishes.
TEST_F(SnaprunTest, CtrlCEndsAnOwnersWaitForOthers) {
  NamedEvent ownerStarted, ownerRelease, ownerWaiting, joinerStarted, joinerRelease;
  InterruptedRun owner(Folder, ProbeCommand(L"C:"), Held(ownerStarted, ownerRelease), ownerWaiting);
  ASSERT_TRUE(ownerStarted.Wait());
  Snaprun joiner(Folder, ProbeCommand(L"C:"), Held(joinerStarted, joinerRelease));
  ASSERT_TRUE(joinerStarted.Wait());

  ownerRelease.Set();
  for (DWORD waited = 0; waited < kLimitMs && !Contains(owner.Err(), "keeping"); waited += kPollMs)
    Sleep(kPollMs);
  ownerWaiting.Set();
  EXPECT_EQ(kExitInterrupted, owner.Wait());
  ExpectErrLines(owner.Err(), {Making('C'), Ready('C'), Keeping('C', 1),
                               Literal("snaprun: interrupted while other processes still use the shadow "
                                       "copy of C:; it ends now")});
  joinerRelease.Set();
  EXPECT_EQ(0u, joiner.Wait());

  // The owner left without ending its copy, which on Windows ends with its
  // process. The stand-in only counts ends through Release, and "0:" stays
  // defined: both are put right here so the other tests start clean.
  FakeVss_Reset();
  vsstest::RemoveStrayExposureDevice();
}

// What snaprun says: the cause of a failure and what to do about it, its
// progress, and the line that explains its exit code always last.

// A copy of snaprun.exe beside the DLLs under a name of its own, which Wine
// runs as another edition of Windows through its per-program setting
// (HKCU\Software\Wine\AppDefaults\<program>\Version); the build's prefix
// itself says Windows XP.
class SnaprunOnEdition {
 public:
  explicit SnaprunOnEdition(const std::string &wineVersion)
      : Name("snaprun-" + wineVersion + ".exe"),
        Path(vsstest::BesideThisProgram(std::wstring(Name.begin(), Name.end()).c_str())) {
    EXPECT_TRUE(CopyFileW(SnaprunPath().c_str(), Path.c_str(), FALSE));
    HKEY key = NULL;
    EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CURRENT_USER, Key().c_str(), 0, NULL, 0, KEY_SET_VALUE,
                                             NULL, &key, NULL));
    EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, "Version", 0, REG_SZ,
                                            reinterpret_cast<const BYTE *>(wineVersion.c_str()),
                                            static_cast<DWORD>(wineVersion.size() + 1)));
    RegCloseKey(key);
  }
  ~SnaprunOnEdition() {
    RegDeleteKeyA(HKEY_CURRENT_USER, Key().c_str());
    DeleteFileW(Path.c_str());
  }

  const std::string Name;
  const std::wstring Path;

 private:
  std::string Key() const { return "Software\\Wine\\AppDefaults\\" + Name; }
};

// A failed start names its cause: the service's own codes by name, other
// codes in the system's words, each with the code, then what to do where
// one thing helps. That line is snaprun's last; nothing ran, nothing is held.
TEST_F(SnaprunTest, NamesTheCauseOfAFailedStartAndWhatToDo) {
  // Windows stacks a second definition of "0:"; Wine refuses it, and what it
  // says then is the cause snaprun must pass on.
  const wchar_t kOtherDevice[] = L"\\Device\\SomeoneElses";
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"0:", kOtherDevice));
  BOOL stacked = DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"0:", L"\\Device\\Another");
  DWORD refusal = GetLastError();
  ASSERT_TRUE(vsstest::RemoveStrayExposureDevice());
  ASSERT_FALSE(stacked) << "this Wine stacks definitions of 0:";

  const int kNoFault = -1;
  const std::string kNotMade = "snaprun: the shadow copy service did not make a shadow copy of C: (";
  const std::string kStartService =
      "; start the Volume Shadow Copy service (it must not be disabled) and try again";
  struct Case {
    const char *Name;
    int Step;  // the service step that fails, or kNoFault
    int Kind;
    DWORD Value;
    bool TakeDevice;      // "0:" is defined by someone else
    const char *Edition;  // Wine's name of the edition snaprun runs on; null: XP
    const wchar_t *Options;
    DWORD ExitCode;
    std::string Line;  // snaprun's last line, whole
  };
  const Case cases[] = {
      {"a service error with a remedy", FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_FAIL, 0x80042316,
       false, nullptr, L"C:", kExitShadowCopy,
       kNotMade + "VSS_E_SNAPSHOT_SET_IN_PROGRESS, 0x80042316); try again later"},
      {"a service error as an asynchronous status", FAKEVSS_STEP_PREPARE_FOR_BACKUP,
       FAKEVSS_FAULT_STATUS, 0x8004231F, false, nullptr, L"C:", kExitShadowCopy,
       kNotMade + "VSS_E_INSUFFICIENT_STORAGE, 0x8004231F); free some space on the volume and try again"},
      {"a volume the service cannot copy", FAKEVSS_STEP_ADD_TO_SNAPSHOT_SET, FAKEVSS_FAULT_FAIL,
       0x8004230E, false, nullptr, L"C:", kExitShadowCopy,
       kNotMade + "VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER, 0x8004230E); a local NTFS volume is needed"},
      // A call out of order is no lack of rights.
      {"a service error without a remedy", FAKEVSS_STEP_INITIALIZE_FOR_BACKUP, FAKEVSS_FAULT_FAIL,
       0x80042301, false, nullptr, L"C:", kExitShadowCopy, kNotMade + "VSS_E_BAD_STATE, 0x80042301)"},
      {"access denied", FAKEVSS_STEP_INITIALIZE_FOR_BACKUP, FAKEVSS_FAULT_FAIL, 0x80070005, false,
       nullptr, L"C:", kExitShadowCopy,
       kNotMade + SystemCause(0x80070005) + "); run snaprun as an administrator"},
      {"another HRESULT in the system's words", FAKEVSS_STEP_GATHER_WRITER_METADATA,
       FAKEVSS_FAULT_WAIT_FAILS, 0x80070057, false, nullptr, L"C:", kExitShadowCopy,
       kNotMade + SystemCause(0x80070057) + ")"},
      {"the service unreachable", FAKEVSS_STEP_CREATE, FAKEVSS_FAULT_FAIL, 0x800706BA, false, nullptr,
       L"C:", kExitShadowCopy, kNotMade + SystemCause(0x800706BA) + ")" + kStartService},
      // Wine has no wording for REGDB_E_CLASSNOTREG (Windows has): "error 0x80040154".
      {"the service not registered", FAKEVSS_STEP_CREATE, FAKEVSS_FAULT_FAIL, 0x80040154, false,
       nullptr, L"C:", kExitShadowCopy, kNotMade + SystemCause(0x80040154) + ")" + kStartService},
      {"--quiet keeps the error", FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_FAIL, 0x80042306, false,
       nullptr, L"--quiet C:", kExitShadowCopy, kNotMade + "VSS_E_PROVIDER_VETO, 0x80042306)"},
      {"a Win32 error: 0: taken", kNoFault, 0, 0, true, nullptr, L"C:", kExitDevice,
       "snaprun: the device name 0: is in use or could not be defined (" + SystemCause(refusal) +
           "); end the program that defined 0: and try again"},
      {"an edition the library cannot drive", kNoFault, 0, 0, false, "win7", L"C:", kExitShadowCopy,
       "snaprun: cannot make a shadow copy of C: on this edition of Windows (" +
           SystemCause(ERROR_NOT_SUPPORTED) + "); snaprun needs 32-bit Windows XP"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    FakeVss_Reset();
    if (c.Step != kNoFault)
      ASSERT_EQ(0, FakeVss_SetFault(c.Step, c.Kind, static_cast<long>(c.Value), FAKEVSS_ONCE));
    if (c.TakeDevice) ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"0:", kOtherDevice));
    std::unique_ptr<SnaprunOnEdition> edition;
    if (c.Edition != nullptr) edition.reset(new SnaprunOnEdition(c.Edition));
    Probe probe = Reporting(L"never.txt");
    Result result =
        RunSnaprun(Folder, ProbeCommand(c.Options), probe, edition ? edition->Path : SnaprunPath());
    EXPECT_EQ(c.ExitCode, result.ExitCode);
    std::vector<std::string> lines;
    if (std::wstring(c.Options).find(L"--quiet") == std::wstring::npos) lines.push_back(Making('C'));
    lines.push_back(Literal(c.Line));
    ExpectErrLines(result.Err, lines);
    EXPECT_EQ("", result.Out);
    EXPECT_FALSE(vsstest::Exists(probe.Report));
    EXPECT_EQ(c.TakeDevice ? 1 : 0, Counters().SnapshotsMade);
    if (c.Edition != nullptr) EXPECT_TRUE(FakeVss_LogLines().empty()) << "the service was asked";
    if (c.TakeDevice) {
      EXPECT_EQ(kOtherDevice, vsstest::QueryExposureDevice());
      DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"0:", NULL);
    }
    ExpectNothingHeld();
  }
}

// --quiet leaves out every progress line: making, ready, joined, and the
// owner's wait for the others. (Failures and warnings with --quiet are rows
// of the tables above.)
TEST_F(SnaprunTest, QuietLeavesOutTheProgressLines) {
  NamedEvent ownerStarted, ownerRelease, joinerStarted, joinerRelease;
  Probe ownerProbe = Held(ownerStarted, ownerRelease, Reporting(L"owner.txt"));
  ownerProbe.ExitCode = 3;
  Snaprun owner(Folder, ProbeCommand(L"--quiet C:"), ownerProbe);
  ASSERT_TRUE(ownerStarted.Wait());
  Snaprun joiner(Folder, ProbeCommand(L"--quiet C:"), Held(joinerStarted, joinerRelease));
  ASSERT_TRUE(joinerStarted.Wait());
  EXPECT_EQ("C: 2 processes\r\n", RunSnaprun(Folder, L"--status").Out);

  // With nothing on its stderr to wait for, the owner is known to be past
  // its command once that has exited; it then ends, or waits for the joiner,
  // at once.
  ownerRelease.Set();
  DWORD pid = static_cast<DWORD>(_wtoi(ReadReport(ownerProbe.Report).Values["pid"].c_str()));
  HANDLE command = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (command != NULL) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(command, kLimitMs));
    CloseHandle(command);
  }
  EXPECT_TRUE(owner.Running());
  joinerRelease.Set();
  EXPECT_EQ(0u, joiner.Wait());
  EXPECT_EQ(3u, owner.Wait());
  EXPECT_EQ("", joiner.Err());
  EXPECT_EQ("", owner.Err());
  EXPECT_EQ(1, Counters().SnapshotsMade);
}

// Closes, inside `process`, its handle of the global coordination mutex, so
// that its next wait on the mutex fails as a wait on a closed handle does:
// the one failure of that wait another process can bring about. The handle
// is told from the process's others by the mutex this thread owns meanwhile:
// only a handle of it can release it.
bool CloseMutexHandleIn(HANDLE process) {
  HANDLE mine = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, L"Global\\VSSMutex04");
  if (mine == NULL) return false;
  bool owned = WaitForSingleObject(mine, kLimitMs) == WAIT_OBJECT_0;
  bool closed = false;
  for (ULONG_PTR value = 4; owned && value < 0x10000; value += 4) {
    HANDLE copy = NULL;
    if (!DuplicateHandle(process, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
      continue;
    owned = !ReleaseMutex(copy);
    CloseHandle(copy);
    if (owned) continue;
    HANDLE taken = NULL;
    closed = DuplicateHandle(process, reinterpret_cast<HANDLE>(value), GetCurrentProcess(), &taken, 0,
                             FALSE, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE) != 0;
    if (taken != NULL) CloseHandle(taken);
  }
  if (owned) ReleaseMutex(mine);
  CloseHandle(mine);
  return closed;
}

// The wait on the lock fails at the end: the cause is said, and exit code 69
// replaces the command's, since the copy was not ended.
TEST_F(SnaprunTest, ReportsAFailedLockAtTheEndWithItsCause) {
  NamedEvent started, release;
  Probe probe = Held(started, release);
  probe.ExitCode = 4;
  Snaprun run(Folder, ProbeCommand(L"C:"), probe);
  ASSERT_TRUE(started.Wait());
  ASSERT_TRUE(CloseMutexHandleIn(run.Process()));
  release.Set();
  EXPECT_EQ(kExitLock, run.Wait());
  ExpectErrLines(run.Err(), {Making('C'), Ready('C'),
                             Literal("snaprun: could not take the lock shared with the other users of the "
                                     "shadow copy to end it (" +
                                     SystemCause(ERROR_INVALID_HANDLE) + "); it ends as snaprun exits")});
  EXPECT_EQ(0, Counters().BackupCompleteCalls);

  // On Windows the copy ends with snaprun's process. The stand-in only
  // counts ends through Release, and "0:" stays defined: both are put right
  // here so the other tests start clean.
  FakeVss_Reset();
  vsstest::RemoveStrayExposureDevice();
}

// A warning about the end comes before the line that explains the exit
// code: here the command could not be started (70).
TEST_F(SnaprunTest, PutsTheLineThatExplainsTheExitCodeLast) {
  FakeVss_SetFault(FAKEVSS_STEP_BACKUP_COMPLETE, FAKEVSS_FAULT_FAIL, 0x80042301L, FAKEVSS_ONCE);
  Result result = RunSnaprun(Folder, L"C: -- no-such-program-here.exe");
  EXPECT_EQ(kExitCommand, result.ExitCode);
  ExpectFailureLine(result,
                    {Making('C'), Ready('C'),
                     Literal("snaprun: warning: the shadow copy service did not accept the end of the "
                             "backup (VSS_E_BAD_STATE, 0x80042301); the shadow copy was ended all the same")},
                    "cannot start \"no-such-program-here.exe\"");
  EXPECT_EQ(1, Counters().BackupCompleteCalls);
}

// -107: the shadow copy in use ended with its owner's process. A new start
// is refused until the copy's other users have ended; a joined snaprun's end
// says what the command read may be incomplete, and exits with 73 whatever
// the command returned.
//
TEST_F(SnaprunTest, ReportsAShadowCopyLostWithItsOwner) {
  NamedEvent ownerStarted, ownerRelease, joinerStarted, joinerRelease;
  Snaprun owner(Folder, ProbeCommand(L"C:"), Held(ownerStarted, ownerRelease));
  ASSERT_TRUE(ownerStarted.Wait());
  Snaprun joiner(Folder, ProbeCommand(L"C:"), Held(joinerStarted, joinerRelease));
  ASSERT_TRUE(joinerStarted.Wait());
  // As a crash would: the owner's copy ends with its process.
  TerminateProcess(owner.Process(), 9);
  EXPECT_EQ(9u, owner.Wait());
  ownerRelease.Set();

  const std::string kLost = " ended with the process that made it";
  const std::string kCause = " (" + SystemCause(VSSSHARE_CAUSE_COPY_LOST) + "); ";
  Probe never = Reporting(L"never.txt");
  Result refused = RunSnaprun(Folder, ProbeCommand(L"C:"), never);
  EXPECT_EQ(kExitCopyLost, refused.ExitCode);
  ExpectErrLines(refused.Err, {Literal("snaprun: the shadow copy of C: in use" + kLost + kCause +
                                       "try again once the programs still using it have ended")});
  EXPECT_FALSE(vsstest::Exists(never.Report));

  joinerRelease.Set();
  EXPECT_EQ(kExitCopyLost, joiner.Wait());
  ExpectErrLines(joiner.Err(), {Joined('C', 2), Literal("snaprun: the shadow copy of C:" + kLost +
                                                        " while snaprun used it" + kCause +
                                                        "what the command read through 0:\\ may be "
                                                        "incomplete")});

  // Once its last user has ended, the lost copy is forgotten, and the dead
  // owner's "0:" removed.
  EXPECT_EQ(L"", vsstest::QueryExposureDevice());
  Result fresh = RunSnaprun(Folder, ProbeCommand(L"C:"));
  EXPECT_EQ(0u, fresh.ExitCode) << fresh.Err;

  // The killed owner never released its copy or removed "0:": put right
  // here so the other tests start clean.
  FakeVss_Reset();
  vsstest::RemoveStrayExposureDevice();
}

}  // namespace
