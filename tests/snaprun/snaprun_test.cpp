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
#include "holder_layout.h"
#include "json_reader.h"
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
const DWORD kExitStatusUnreadable = 74;
const DWORD kExitTimeout = 75;
const DWORD kExitAliasInUse = 76;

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
  DWORD Id() const { return Info.dwProcessId; }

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

// snaprun `options` --status --json, parsed: it must succeed and print
// exactly one JSON object, and nothing on standard error.
jsonread::Value StatusJson(const TempFolder &folder, const std::wstring &options = L"") {
  Result result = RunSnaprun(folder, options + L" --status --json");
  EXPECT_EQ(0u, result.ExitCode) << result.Err;
  EXPECT_EQ("", result.Err);
  jsonread::Value value;
  jsonread::Reader reader(result.Out);
  EXPECT_TRUE(reader.Parse(&value)) << reader.Error << "\n" << result.Out;
  EXPECT_EQ(jsonread::Value::kObject, value.Type) << result.Out;
  return value;
}

// The copy in use as --status --json reports it: "C:2", or "none:0".
std::string CopyInUse(const TempFolder &folder, const std::wstring &options = L"") {
  jsonread::Value status = StatusJson(folder, options);
  std::string letter = status["letter"].Type == jsonread::Value::kString ? Utf8(status["letter"].String) + ":"
                                                                         : "none:";
  return letter + std::to_string(status["count"].Number);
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
std::string Under(char drive, char alias) {
  return Literal(std::string("snaprun: the shadow copy of ") + drive + ": is under " + alias + ":\\ too");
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
    EXPECT_EQ("C:2", CopyInUse(Folder));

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
  EXPECT_EQ("C:1", CopyInUse(Folder));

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
      // Refused before the service is asked: no copy is made for a start
      // that could not expose it.
      {"0: taken", kDeviceTaken, L"C:", SnaprunPath(), kExitDevice, "the device name 0: is in use", 0,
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
  struct Ask {
    const wchar_t *Options;
    const char *Objects;
  };
  const Ask asks[] = {
      {L"", "global"}, {L"--global", "global"}, {L"--join", "global"}, {L"--local", "local"}};
  for (const Ask &ask : asks) {
    SCOPED_TRACE(Utf8(ask.Options));
    Result result = RunSnaprun(Folder, std::wstring(ask.Options) + L" --status");
    EXPECT_EQ(0u, result.ExitCode);
    ExpectErrLines(result.Err, {});
    EXPECT_TRUE(std::regex_match(result.Out, std::regex(std::string(ask.Objects) +
                                                        " objects: no shadow copy in use.*\r\n")))
        << result.Out;
    jsonread::Value status = StatusJson(Folder, ask.Options);
    EXPECT_EQ(Wide(ask.Objects), status["objects"].String);
    EXPECT_EQ(jsonread::Value::kNull, status["letter"].Type);
    EXPECT_EQ(0u, status["count"].Number);
    EXPECT_EQ(0u, status["holders"].Array.size());
  }

  NamedEvent started, release;
  Snaprun owner(Folder, ProbeCommand(L"d"), Held(started, release));
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ("D:1", CopyInUse(Folder));
  EXPECT_EQ("D:1", CopyInUse(Folder, L"--join"));
  Result text = RunSnaprun(Folder, L"--status");
  EXPECT_EQ(0u, text.ExitCode);
  EXPECT_EQ(0u, text.Out.find("global objects: shadow copy of D: in use, count 1\r\n")) << text.Out;
  // The session's own objects are others than the global ones.
  EXPECT_EQ("none:0", CopyInUse(Folder, L"--local"));
  release.Set();
  EXPECT_EQ(0u, owner.Wait());
}

bool EndsWithNoCase(const std::wstring &text, const std::wstring &end) {
  if (text.size() < end.size()) return false;
  return lstrcmpiW(text.c_str() + text.size() - end.size(), end.c_str()) == 0;
}

// The holders of a copy in use, as two snapruns hold it: who they are, their
// programs, shares, roles and states; a killed one reads ended until the
// next repair.
TEST_F(SnaprunTest, StatusListsEveryHolderOfTheCopyInUse) {
  NamedEvent ownerStarted, ownerRelease, joinerStarted, joinerRelease;
  Snaprun owner(Folder, ProbeCommand(L"C:"), Held(ownerStarted, ownerRelease));
  ASSERT_TRUE(ownerStarted.Wait());
  Snaprun joiner(Folder, ProbeCommand(L"C:"), Held(joinerStarted, joinerRelease));
  ASSERT_TRUE(joinerStarted.Wait());

  for (bool joinerKilled : {false, true}) {
    SCOPED_TRACE(joinerKilled ? "joiner killed" : "both alive");
    if (joinerKilled) {
      TerminateProcess(joiner.Process(), 9);
      EXPECT_EQ(9u, joiner.Wait());
    }
    jsonread::Value status = StatusJson(Folder);
    EXPECT_EQ(L"global", status["objects"].String);
    EXPECT_EQ(L"C", status["letter"].String);
    EXPECT_EQ(2u, status["count"].Number);
    EXPECT_EQ(0u, status["unexplained_shares"].Number);
    EXPECT_EQ(0u, status["entries_skipped"].Number);
    EXPECT_FALSE(status["lost_copy"].Bool);
    const std::vector<jsonread::Value> &holders = status["holders"].Array;
    ASSERT_EQ(2u, holders.size()) << "holder entries";
    std::map<uint64_t, const jsonread::Value *> byProcess;
    for (const jsonread::Value &holder : holders) byProcess[holder["process_id"].Number] = &holder;
    ASSERT_EQ(1u, byProcess.count(owner.Id()));
    ASSERT_EQ(1u, byProcess.count(joiner.Id()));
    const jsonread::Value &made = *byProcess[owner.Id()];
    const jsonread::Value &joined = *byProcess[joiner.Id()];
    EXPECT_EQ(L"owner", made["role"].String);
    EXPECT_EQ(L"alive", made["state"].String);
    EXPECT_EQ(1u, made["shares"].Number);
    EXPECT_TRUE(EndsWithNoCase(made["program"].String, L"\\snaprun.exe")) << Utf8(made["program"].String);
    EXPECT_EQ(L"\\Device\\HarddiskVolumeShadowCopy1", made["device"]["path"].String);
    EXPECT_EQ(L"joined", joined["role"].String);
    EXPECT_EQ(1u, joined["shares"].Number);
    if (joinerKilled) {
      EXPECT_EQ(L"ended", joined["state"].String);
      // Its process id may be another program's by now: none is shown.
      EXPECT_EQ(jsonread::Value::kNull, joined["program"].Type);
    } else {
      EXPECT_EQ(L"alive", joined["state"].String);
      EXPECT_TRUE(EndsWithNoCase(joined["program"].String, L"\\snaprun.exe"));
    }

    Result text = RunSnaprun(Folder, L"--status");
    EXPECT_EQ(0u, text.ExitCode);
    ExpectErrLines(text.Err, {});
    std::string program = "\\(.*\\\\snaprun\\.exe\\)";
    std::string ownerLine = "process " + std::to_string(owner.Id()) + " " + program +
                            ": 1 share, owner, 0: -> " + Literal("\\Device\\HarddiskVolumeShadowCopy1") +
                            " in .*, alive\r\n";
    std::string joinerLine = "process " + std::to_string(joiner.Id()) +
                             (joinerKilled ? ": 1 share, joined, ended \\(left for the next repair\\)"
                                           : " " + program + ": 1 share, joined, alive") +
                             "\r\n";
    // "0:" here is the owner's: this process and the snapruns share one namespace.
    std::string zeroLine =
        Literal("0: here -> \\Device\\HarddiskVolumeShadowCopy1: the shadow copy in use") + "\r\n";
    std::regex whole("global objects: shadow copy of C: in use, count 2\r\n" + zeroLine + "(" + ownerLine +
                     joinerLine + "|" + joinerLine + ownerLine + ")");
    EXPECT_TRUE(std::regex_match(text.Out, whole)) << text.Out;
    // Reading repaired nothing: the killed joiner's share is still counted.
    EXPECT_EQ(2u, vsstest::ReadSharedRecord(true).Count);
  }

  ownerRelease.Set();
  EXPECT_EQ(0u, owner.Wait());
  joinerRelease.Set();
  EXPECT_EQ("none:0", CopyInUse(Folder));
}

// Objects of the test's own, in the session's namespace, that it writes
// whatever it likes into, as a faulty or hostile process could.
class ForgedObjects {
 public:
  explicit ForgedObjects(DWORD recordBytes = 1024, DWORD tableBytes = sizeof(holder_layout::Table),
                         bool withTable = true) {
    RecordSection = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, recordBytes, "VSSShared04");
    EXPECT_EQ(ERROR_SUCCESS, GetLastError()) << "the local objects exist already";
    Record = static_cast<uint8_t *>(MapViewOfFile(RecordSection, FILE_MAP_WRITE, 0, 0, 0));
    if (withTable) {
      TableSection = CreateFileMappingA(INVALID_HANDLE_VALUE, NULL, PAGE_READWRITE, 0, tableBytes,
                                        holder_layout::kLocalTableName);
      TableView = MapViewOfFile(TableSection, FILE_MAP_WRITE, 0, 0, 0);
    }
    EXPECT_TRUE(Record != NULL && (!withTable || TableView != NULL));
  }
  ~ForgedObjects() {
    for (HANDLE handle : Handles) CloseHandle(handle);
    if (TableView != NULL) UnmapViewOfFile(TableView);
    if (TableSection != NULL) CloseHandle(TableSection);
    if (Record != NULL) UnmapViewOfFile(Record);
    if (RecordSection != NULL) CloseHandle(RecordSection);
  }
  holder_layout::Table *Table() { return static_cast<holder_layout::Table *>(TableView); }
  void SetRecord(uint32_t count, uint8_t letter) {
    memcpy(Record, &count, sizeof count);
    Record[4] = letter;
  }
  // Gives entry `slot` a proof of life: an event of its name, or, with
  // `otherType`, an object of another type under that name.
  void Prove(uint32_t slot, bool otherType = false) {
    char name[holder_layout::kProofNameChars];
    holder_layout::SlotProofName(false, slot, name);
    HANDLE object = otherType ? CreateMutexA(NULL, FALSE, name) : CreateEventA(NULL, TRUE, FALSE, name);
    EXPECT_TRUE(object != NULL) << name;
    Handles.push_back(object);
  }

  HANDLE RecordSection = NULL;
  uint8_t *Record = NULL;
  HANDLE TableSection = NULL;
  void *TableView = NULL;
  std::vector<HANDLE> Handles;

  ForgedObjects(const ForgedObjects &) = delete;
  ForgedObjects &operator=(const ForgedObjects &) = delete;
};

std::wstring ThisProgram() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
  return std::wstring(path, length);
}

// Every kind of entry, written by hand: its state from its proof of life,
// its role and "0:" definition from its flags, its namespace, and what the
// entries do not explain.
TEST_F(SnaprunTest, StatusReportsEachKindOfHolderEntry) {
  using namespace holder_layout;
  ForgedObjects objects;
  holder_layout::Table *table = objects.Table();
  ASSERT_TRUE(table != NULL);
  const uint32_t self = GetCurrentProcessId();
  const wchar_t kDevice[] = L"\\Device\\HarddiskVolumeShadowCopy7";
  // A path with a quote, a backslash, line breaks, a control character and
  // letters beyond ASCII: JSON must carry it back exactly.
  const wchar_t kOddPath[] = L"\\Device\\\"odd\"\r\nname\x01\u00e9\u2603";
  enum Proof { kNoProof, kEvent, kOtherObject };
  struct Row {
    const char *Name;
    uint32_t ProcessId;
    uint32_t Shares;
    uint32_t Flags;
    uint32_t NamespaceLow, NamespaceHigh;
    const wchar_t *Path;  // null: no terminator in the whole slot
    Proof Proof;
    uint32_t Pending;
    // Expected:
    const char *State;  // null: the entry is skipped
    const char *Role;
    bool HasDevice;
    const char *Namespace;
    bool ShowsProgram;
    std::string Text;  // a part of its line
  };
  const Row rows[] = {
      {"alive owner in the global namespace", self, 1, kMadeCopy, kSystemNamespace, 0, kDevice, kEvent, 0,
       "alive", "owner", true, "global", true,
       ": 1 share, owner, 0: -> \\Device\\HarddiskVolumeShadowCopy7 in the global namespace, alive"},
      // Its process id is a live process's (this one's), which proves nothing.
      {"ended joiner", self, 2, 0, 0, 0, L"", kNoProof, 0, "ended", "joined", false, nullptr, false,
       ": 2 shares, joined, ended (left for the next repair)"},
      // Wine checks no access lists on named objects, so another account's
      // refused look at a proof of life cannot be had; an object of another
      // type under the proof's name fails the open with ERROR_INVALID_HANDLE,
      // which is no proof of an end either.
      {"unknown joiner", self, 1, 0, 0x1A2B3, 0, kDevice, kOtherObject, 0, "unknown", "joined", false, nullptr,
       true, ": 1 share, joined, unknown (its proof of life cannot be read: "},
      // Flags that builds of the earlier table wrote mean nothing here.
      {"flags of an earlier build", 4242, 0, 8 | 16, 0, 0, kDevice, kNoProof, 0, "ended", "joined", false,
       nullptr, false, "process 4242: 0 shares, joined, unknown flags 0x00000018, ended"},
      {"a lost copy", 4343, 0, kMadeCopy | kCopyLost, kSystemNamespace, 0, kDevice, kNoProof, 0, "ended",
       "owner", true, "global", false, "process 4343: 0 shares, a lost copy: "},
      {"an update in flight", self, 5, 0, 0, 0, L"", kEvent, 1, nullptr, nullptr, false, nullptr, false, ""},
      {"an unterminated device path", 4444, 1, kMadeCopy, kSystemNamespace, 0, nullptr, kNoProof, 0, "ended",
       "owner", true, "global", false, "owner, 0: -> (unreadable device path) in the global namespace, ended"},
      {"flags of a later build", 4545, 1, 0x80, 0, 0, L"", kNoProof, 0, "ended", "joined", false, nullptr, false,
       "joined, unknown flags 0x00000080, ended"},
      {"an odd device path", 4646, 0, kMadeCopy, 0xFFFFFFFF, 0xFFFFFFFF, kOddPath, kNoProof, 0, "ended",
       "owner", true, "0xFFFFFFFFFFFFFFFF", false,
       // What follows "name?" depends on the code page of the redirected output.
       "owner, 0: -> \\Device\\\"odd\"??name?"},
  };
  const size_t kRows = sizeof rows / sizeof rows[0];
  uint32_t sharesListed = 0;
  for (uint32_t slot = 0; slot < kRows; ++slot) {
    const Row &row = rows[slot];
    Entry &entry = table->Entries[slot];
    entry.ProcessId = row.ProcessId;
    entry.Shares = row.Shares;
    entry.Flags = row.Flags;
    entry.Pending = row.Pending;
    entry.NamespaceLow = row.NamespaceLow;
    entry.NamespaceHigh = row.NamespaceHigh;
    volatile wchar_t *path = table->DevicePaths[slot];
    for (int i = 0; i < kPathChars; ++i) path[i] = L'x';
    if (row.Path != nullptr)
      for (int i = 0; i == 0 || row.Path[i - 1] != 0; ++i) path[i] = row.Path[i];
    if (row.Proof != kNoProof) objects.Prove(slot, row.Proof == kOtherObject);
    if (row.State != nullptr) sharesListed += row.Shares;
  }
  // Three shares more than the entries hold; the skipped entry's are not
  // counted as held either.
  objects.SetRecord(sharesListed + 3, 'E');

  jsonread::Value status = StatusJson(Folder, L"--local");
  EXPECT_EQ(L"local", status["objects"].String);
  EXPECT_EQ(L"E", status["letter"].String);
  EXPECT_EQ(sharesListed + 3u, status["count"].Number);
  EXPECT_EQ(3u, status["unexplained_shares"].Number);
  EXPECT_EQ(1u, status["entries_skipped"].Number);
  EXPECT_TRUE(status["lost_copy"].Bool);
  Result text = RunSnaprun(Folder, L"--local --status");
  EXPECT_EQ(0u, text.ExitCode);
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.Out.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(text.Out.substr(start, end - start));
  ASSERT_EQ(kRows + 2, lines.size()) << text.Out;  // the copy, the listed entries, two summaries
  EXPECT_EQ("local objects: shadow copy of E: in use, count " + std::to_string(sharesListed + 3), lines[0]);
  EXPECT_EQ("3 shares held by processes without a holder entry, such as older builds", lines[kRows]);
  EXPECT_EQ("1 entry skipped: an update of it was in flight", lines[kRows + 1]);

  const std::vector<jsonread::Value> &holders = status["holders"].Array;
  size_t listed = 0;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.Name);
    if (row.State == nullptr) continue;
    ASSERT_LT(listed, holders.size());
    const jsonread::Value &holder = holders[listed];
    const std::string &line = lines[1 + listed];
    listed++;
    EXPECT_EQ(row.ProcessId, holder["process_id"].Number);
    EXPECT_EQ(row.Shares, holder["shares"].Number);
    EXPECT_EQ(row.Flags, holder["flags"].Number);
    EXPECT_EQ(Wide(row.State), holder["state"].String);
    EXPECT_EQ(Wide(row.Role), holder["role"].String);
    EXPECT_FALSE(holder["device_left"].Bool);
    EXPECT_EQ((row.Flags & kCopyLost) != 0, holder["copy_lost"].Bool);
    if (row.ShowsProgram)
      EXPECT_EQ(0, lstrcmpiW(ThisProgram().c_str(), holder["program"].String.c_str()))
          << Utf8(holder["program"].String);
    else
      EXPECT_EQ(jsonread::Value::kNull, holder["program"].Type);
    if (row.HasDevice) {
      ASSERT_EQ(jsonread::Value::kObject, holder["device"].Type);
      if (row.Path != nullptr)
        EXPECT_EQ(row.Path, holder["device"]["path"].String);
      else
        EXPECT_EQ(jsonread::Value::kNull, holder["device"]["path"].Type);
      EXPECT_EQ(Wide(row.Namespace), holder["device"]["namespace"].String);
    } else {
      EXPECT_EQ(jsonread::Value::kNull, holder["device"].Type);
    }
    EXPECT_EQ(0u, line.find("process " + std::to_string(row.ProcessId))) << line;
    EXPECT_TRUE(Contains(line, row.Text)) << line << "\nexpected a part: " << row.Text;
  }
  EXPECT_EQ(listed, holders.size());
}

// Garbage in every byte of both sections: the status ends, says what it can
// and lists exactly the entries a reader can tell apart, whatever the bytes.
TEST_F(SnaprunTest, StatusSurvivesGarbageInTheSections) {
  using namespace holder_layout;
  for (uint32_t seed : {1u, 2u, 3u, 0xDEADBEEFu}) {
    SCOPED_TRACE(seed);
    ForgedObjects objects;
    holder_layout::Table *table = objects.Table();
    ASSERT_TRUE(table != NULL);
    uint32_t state = seed;
    auto next = [&state] {
      state = state * 1664525u + 1013904223u;
      return state;
    };
    uint8_t *bytes = reinterpret_cast<uint8_t *>(table);
    for (size_t i = 0; i < sizeof(holder_layout::Table); ++i) bytes[i] = static_cast<uint8_t>(next() >> 24);
    for (size_t i = 0; i < 1024; ++i) objects.Record[i] = static_cast<uint8_t>(next() >> 24);
    // Most entries listed rather than skipped, some slots free.
    uint32_t listed = 0, skipped = 0;
    uint64_t shares = 0;
    for (uint32_t slot = 0; slot < kSlots; ++slot) {
      Entry &entry = table->Entries[slot];
      if (next() % 4 != 0) entry.Pending = 0;
      if (next() % 8 == 0) entry.ProcessId = 0;
      if (entry.Pending != 0) {
        skipped++;
      } else if (entry.ProcessId != 0) {
        listed++;
        shares += entry.Shares;
      }
    }
    uint32_t count;
    memcpy(&count, objects.Record, sizeof count);

    jsonread::Value status = StatusJson(Folder, L"--local");
    EXPECT_EQ(count, status["count"].Number);
    EXPECT_EQ(objects.Record[4], status["letter_byte"].Number);
    EXPECT_EQ(listed, status["holders"].Array.size());
    EXPECT_EQ(skipped, status["entries_skipped"].Number);
    EXPECT_EQ(count > shares ? count - shares : 0, status["unexplained_shares"].Number);
    for (const jsonread::Value &holder : status["holders"].Array) {
      const jsonread::Value &device = holder["device"];
      // Random paths run to the end of their slot: unreadable.
      if (device.Type == jsonread::Value::kObject && device["path"].Type == jsonread::Value::kString)
        EXPECT_LT(device["path"].String.size(), static_cast<size_t>(kPathChars));
    }
    Result text = RunSnaprun(Folder, L"--local --status");
    EXPECT_EQ(0u, text.ExitCode) << text.Err;
    size_t lines = 0;
    for (char c : text.Out) lines += c == '\n';
    EXPECT_EQ(1 + listed + (count > shares ? 1 : 0) + (skipped != 0 ? 1 : 0), lines) << text.Out;
  }
}

// Objects that exist but cannot be read end the status with 74 and the
// reason; a record without a holder table (older builds) is read.
TEST_F(SnaprunTest, StatusSaysWhenTheObjectsCannotBeRead) {
  struct Case {
    const char *Name;
    DWORD RecordBytes;  // 0: a mutex of the record's name
    DWORD TableBytes;   // 0: no table
    DWORD ExitCode;
    const char *Line;
  };
  const Case cases[] = {
      {"the record's name taken by a mutex", 0, 0, kExitStatusUnreadable,
       "snaprun: cannot read the local shared record ("},
      // (A record cannot be too small: sections come in whole pages.)
      {"a holder table too small", 1024, 4096, kExitStatusUnreadable,
       "snaprun: cannot read the local holder table ("},
      {"no holder table", 1024, 0, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    HANDLE mutex = NULL;
    std::unique_ptr<ForgedObjects> objects;
    if (c.RecordBytes == 0) {
      mutex = CreateMutexA(NULL, FALSE, "VSSShared04");
      ASSERT_TRUE(mutex != NULL);
    } else {
      objects.reset(new ForgedObjects(c.RecordBytes, c.TableBytes, c.TableBytes != 0));
      if (c.RecordBytes >= 8) objects->SetRecord(2, 'C');
    }
    for (bool json : {false, true}) {
      Result result = RunSnaprun(Folder, json ? L"--local --status --json" : L"--local --status");
      EXPECT_EQ(c.ExitCode, result.ExitCode);
      if (c.Line != nullptr) {
        ExpectOneErrorLine(result, std::string(c.Line).substr(std::string("snaprun: ").size()));
        EXPECT_EQ(0u, result.Err.find(c.Line)) << result.Err;
      } else if (json) {
        jsonread::Value status;
        jsonread::Reader reader(result.Out);
        ASSERT_TRUE(reader.Parse(&status)) << reader.Error;
        EXPECT_TRUE(status["record_found"].Bool);
        EXPECT_FALSE(status["holder_table_found"].Bool);
        EXPECT_EQ(2u, status["unexplained_shares"].Number);
      } else {
        EXPECT_EQ("local objects: shadow copy of C: in use, count 2\r\n"
                  "no holder table (only older builds use these objects)\r\n"
                  "2 shares held by processes without a holder entry, such as older builds\r\n",
                  result.Out);
      }
    }
    if (mutex != NULL) CloseHandle(mutex);
  }
}

// snaprun's standard output as lines, without their CR LF.
std::vector<std::string> OutLines(const std::string &out) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = out.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(out.substr(start, end - start));
  return lines;
}

// What "0:" names for the status's own process, and what that is: the copy
// in use, a dead copy's leftover, foreign, or nothing. The snapruns and this
// test share one namespace, so "0:" is the same for all of them.
TEST_F(SnaprunTest, StatusSaysWhat0NamesAndWhatItIs) {
  const std::wstring kForeign = L"\\Device\\SomeoneElses";
  enum Arrange { kNothing, kForeignTarget, kCopyInUse, kKilledOwner, kOtherObjectsCopy };
  struct Case {
    const char *Name;
    Arrange Before;
    const wchar_t *Options;      // of the status
    const char *State;           // exposure.state
    bool ShadowCopyPath;
    std::string Line;            // its text line, after the copy's; empty: none
  };
  const std::string kCopy1 = "\\Device\\HarddiskVolumeShadowCopy1";
  const std::string kStays = "; it stays until the program that defined it or an administrator removes it";
  const Case cases[] = {
      {"nothing defined", kNothing, L"", "undefined", false, ""},
      {"a foreign target", kForeignTarget, L"", "foreign", false,
       "0: here -> \\Device\\SomeoneElses: foreign (not a shadow copy's device)" + kStays},
      {"the copy in use", kCopyInUse, L"", "copy_in_use", true, "0: here -> " + kCopy1 + ": the shadow copy in use"},
      // The stand-in's device goes with the process that holds the copy;
      // "0:" stays, as nothing removed it. With no process left to hold
      // them, the objects are gone too.
      {"a killed owner's", kKilledOwner, L"", "dead_copy", true,
       "0: here -> " + kCopy1 +
           ": left by a dead copy (its device is gone); the next start or end that meets it takes it back"},
      // The copy of a snaprun that uses the session's objects is in use for
      // those, and foreign to the global ones.
      {"another record's live copy, seen from the global objects", kOtherObjectsCopy, L"", "foreign", true,
       "0: here -> " + kCopy1 + ": foreign (a live shadow copy that no holder entry explains)" + kStays},
      {"another record's live copy, seen from its own", kOtherObjectsCopy, L"--local", "copy_in_use", true,
       "0: here -> " + kCopy1 + ": the shadow copy in use"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    FakeVss_Reset();
    NamedEvent started, release;
    std::unique_ptr<Snaprun> owner;
    if (c.Before == kForeignTarget) ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"0:", kForeign.c_str()));
    if (c.Before == kCopyInUse || c.Before == kKilledOwner || c.Before == kOtherObjectsCopy) {
      owner.reset(new Snaprun(Folder, ProbeCommand(c.Before == kOtherObjectsCopy ? L"--local C:" : L"C:"),
                              Held(started, release)));
      ASSERT_TRUE(started.Wait());
    }
    if (c.Before == kKilledOwner) {
      TerminateProcess(owner->Process(), 9);
      EXPECT_EQ(9u, owner->Wait());
    }

    jsonread::Value status = StatusJson(Folder, c.Options);
    const jsonread::Value &exposure = status["exposure"];
    ASSERT_EQ(jsonread::Value::kObject, exposure.Type);
    EXPECT_EQ(Wide(c.State), exposure["state"].String);
    EXPECT_EQ(c.ShadowCopyPath, exposure["shadow_copy_path"].Bool);
    EXPECT_EQ(0u, exposure["error"].Number);
    ASSERT_EQ(jsonread::Value::kArray, exposure["mappings"].Type);
    // Wine refuses a second definition of "0:" where Windows stacks it, so
    // here the list is never longer than one.
    std::vector<std::wstring> mappings;
    for (const jsonread::Value &mapping : exposure["mappings"].Array) mappings.push_back(mapping.String);
    std::wstring current = vsstest::QueryExposureDevice();
    EXPECT_EQ(current.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{current}, mappings);

    Result text = RunSnaprun(Folder, std::wstring(c.Options) + L" --status");
    EXPECT_EQ(0u, text.ExitCode);
    std::vector<std::string> lines = OutLines(text.Out);
    ASSERT_LE(1u, lines.size()) << text.Out;
    if (c.Line.empty())
      EXPECT_TRUE(lines.size() < 2 || lines[1].compare(0, 3, "0: ") != 0) << text.Out;
    else
      EXPECT_EQ(c.Line, lines.size() > 1 ? lines[1] : "") << text.Out;

    if (c.Before == kForeignTarget) {
      // This test's own definition: it stays until this test removes it.
      EXPECT_EQ(kForeign, vsstest::QueryExposureDevice());
      EXPECT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, L"0:",
                                   kForeign.c_str()));
    }
    if (c.Before == kKilledOwner) {
      // The next start takes the dead copy's "0:" back, and runs.
      Result next = RunSnaprun(Folder, ProbeCommand(L"C:"));
      EXPECT_EQ(0u, next.ExitCode) << next.Err;
      EXPECT_EQ(L"", vsstest::QueryExposureDevice());
      // The killed owner never released its copy in the stand-in's books.
      FakeVss_Reset();
    }
    release.Set();
    if (owner && c.Before != kKilledOwner) EXPECT_EQ(0u, owner->Wait());
    ExpectNothingHeld();
  }
}

// A device path in the holder table is checked against the record's volume
// the way the library checks it before defining "0:" to it: its form, that
// its device exists, and its volume's serial number. Only a path the check
// proves wrong is marked unverified; a look that fails proves nothing.
TEST_F(SnaprunTest, StatusMarksDevicePathsThatFailTheCheck) {
  using namespace holder_layout;
  // A live copy's device, from a snaprun that holds one with the global objects.
  NamedEvent started, release;
  Snaprun owner(Folder, ProbeCommand(L"C:"), Held(started, release));
  ASSERT_TRUE(started.Wait());
  jsonread::Value global = StatusJson(Folder);
  ASSERT_EQ(1u, global["holders"].Array.size());
  const std::wstring live = global["holders"].Array[0]["device"]["path"].String;
  ASSERT_EQ(L'C', FakeVss_DeviceVolume(live.c_str()));

  struct Row {
    const char *Name;
    uint32_t Flags;
    const wchar_t *Path;  // null: no terminator in the whole slot
    // Expected:
    jsonread::Value::Kind Verified;
    bool VerifiedValue;
    const char *Check;
    const char *Mark;  // what ends its text line; null: no mark
  };
  const std::wstring missing = L"\\Device\\HarddiskVolumeShadowCopy987654";
  const Row rows[] = {
      {"a folder's path", kMadeCopy, L"\\??\\C:\\somewhere", jsonread::Value::kBool, false,
       "not_a_shadow_copy_path", ", unverified: not a shadow copy's device path"},
      {"a shadow copy that does not exist", kMadeCopy, missing.c_str(), jsonread::Value::kBool, false, "gone",
       ", unverified: its device is gone"},
      {"no path recorded", kMadeCopy, L"", jsonread::Value::kBool, false, "not_a_shadow_copy_path",
       ", unverified: not a shadow copy's device path"},
      // Under Wine a shadow copy's device root gives no volume information
      // (the tests' seam emulates it only inside the processes it hooks, and
      // snaprun runs without it), so a live copy of C: cannot be shown to be
      // C:'s here: it reads as unchecked, which is no mark. On Windows the
      // serial numbers match and it reads verified.
      {"a live copy's device", kMadeCopy, live.c_str(), jsonread::Value::kNull, false, "unchecked", nullptr},
      {"an unreadable path", kMadeCopy, nullptr, jsonread::Value::kNull, false, "unreadable", nullptr},
  };
  const size_t kRows = sizeof rows / sizeof rows[0];
  ForgedObjects objects;
  holder_layout::Table *table = objects.Table();
  ASSERT_TRUE(table != NULL);
  for (uint32_t slot = 0; slot < kRows; ++slot) {
    Entry &entry = table->Entries[slot];
    entry.ProcessId = 5000 + slot;
    entry.Shares = 1;
    entry.Flags = rows[slot].Flags;
    volatile wchar_t *path = table->DevicePaths[slot];
    for (int i = 0; i < kPathChars; ++i) path[i] = L'x';
    if (rows[slot].Path != nullptr)
      for (int i = 0; i == 0 || rows[slot].Path[i - 1] != 0; ++i) path[i] = rows[slot].Path[i];
  }
  objects.SetRecord(kRows, 'C');

  jsonread::Value status = StatusJson(Folder, L"--local");
  const std::vector<jsonread::Value> &holders = status["holders"].Array;
  ASSERT_EQ(kRows, holders.size());
  Result text = RunSnaprun(Folder, L"--local --status");
  EXPECT_EQ(0u, text.ExitCode);
  std::vector<std::string> lines = OutLines(text.Out);
  // The copy, "0:" (the global owner's, foreign to these objects), the entries.
  ASSERT_EQ(2 + kRows, lines.size()) << text.Out;
  for (size_t i = 0; i < kRows; ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE(row.Name);
    const jsonread::Value &device = holders[i]["device"];
    ASSERT_EQ(jsonread::Value::kObject, device.Type);
    EXPECT_EQ(row.Verified, device["verified"].Type);
    if (row.Verified == jsonread::Value::kBool) EXPECT_EQ(row.VerifiedValue, device["verified"].Bool);
    EXPECT_EQ(Wide(row.Check), device["check"].String);
    const std::string &line = lines[2 + i];
    EXPECT_EQ(0u, line.find("process " + std::to_string(5000 + i) + ": ")) << line;
    if (row.Mark != nullptr) {
      std::string mark(row.Mark);
      EXPECT_TRUE(line.size() > mark.size() && line.compare(line.size() - mark.size(), mark.size(), mark) == 0)
          << line;
    } else {
      EXPECT_EQ(std::string::npos, line.find("unverified")) << line;
    }
  }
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
      {L"--json C: -- childprobe.exe", "--json goes with --status"},
      {L"--status --timeout 5", "--timeout is for making or joining a shadow copy, not for --status"},
      {L"--timeout C: -- childprobe.exe", "--timeout takes whole seconds from 1 to 86400"},
      {L"--timeout 0 C: -- childprobe.exe", "--timeout takes whole seconds from 1 to 86400"},
      {L"--timeout 86401 C: -- childprobe.exe", "--timeout takes whole seconds from 1 to 86400"},
      {L"--timeout 99999999999999999999 C: -- childprobe.exe", "--timeout takes whole seconds"},
      {L"--timeout -5 C: -- childprobe.exe", "--timeout takes whole seconds from 1 to 86400"},
      {L"--timeout 1.5 C: -- childprobe.exe", "--timeout takes whole seconds from 1 to 86400"},
      {L"--timeout \"\" C: -- childprobe.exe", "--timeout takes whole seconds from 1 to 86400"},
      {L"C: --timeout", "--timeout takes whole seconds from 1 to 86400"},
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
                      "Usage: snaprun [--local | --global | --join] [--quiet] [--timeout SECONDS] [--as LETTER] "
                      "DRIVE -- COMMAND [ARGUMENTS...]\r\n"));
    for (const char *part : {"--global", "--local", "--join", "--quiet", "--status", "--json", "--timeout",
                             "--version", "VSSSHARE_ROOT", "  64  usage error", "  65  ", "  66  ", "  67  ",
                             "  68  ", "  69  ", "  70  ", "  71  interrupted", "  72  ", "  73  ", "  74  ",
                             "  75  ", "--as LETTER", "  76  --as", "  77  --as"})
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
  // Windows stacks a second definition of "0:"; Wine refuses it. The library
  // never defines over another "0:" either way: it refuses the start itself,
  // with a cause of its own.
  const wchar_t kOtherDevice[] = L"\\Device\\SomeoneElses";
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"0:", kOtherDevice));
  BOOL stacked = DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"0:", L"\\Device\\Another");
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
      {"0: taken by another program", kNoFault, 0, 0, true, nullptr, L"C:", kExitDevice,
       "snaprun: the device name 0: is in use: here it names \\Device\\SomeoneElses, which is not the shadow "
       "copy in use (" + SystemCause(VSSSHARE_CAUSE_DEVICE_IN_USE) +
           "); end the program that defined 0:, or have an administrator remove that definition (a restart "
           "removes it too), and try again"},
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
    EXPECT_EQ(0, Counters().SnapshotsMade);
    if (c.Edition != nullptr) EXPECT_TRUE(FakeVss_LogLines().empty()) << "the service was asked";
    if (c.TakeDevice) {
      EXPECT_EQ(kOtherDevice, vsstest::QueryExposureDevice());
      DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"0:", NULL);
    }
    ExpectNothingHeld();
  }
}

// A start the library refuses over "0:" (-106) says what "0:" names here,
// whose job it is to remove it, or which device path could not be verified.
// (A foreign "0:", cause 183, is a row of the table above.)
TEST_F(SnaprunTest, SaysWhat0NamesWhenAStartIsRefusedOverIt) {
  // A snaprun with the session's objects holds a copy and its "0:": for a
  // start with the global objects that "0:" is a live shadow copy that no
  // process sharing its record holds.
  {
    SCOPED_TRACE("a shadow copy that still exists");
    NamedEvent started, release;
    Snaprun local(Folder, ProbeCommand(L"--local C:"), Held(started, release));
    ASSERT_TRUE(started.Wait());
    Probe never = Reporting(L"never.txt");
    Result refused = RunSnaprun(Folder, ProbeCommand(L"C:"), never);
    EXPECT_EQ(kExitDevice, refused.ExitCode);
    ExpectErrLines(refused.Err,
                   {Making('C'), Literal("snaprun: the device name 0: is in use: here it names "
                                         "\\Device\\HarddiskVolumeShadowCopy1, a shadow copy that still exists but "
                                         "that no process sharing this one holds (" +
                                         SystemCause(VSSSHARE_CAUSE_COPY_STILL_EXISTS) +
                                         "); the service may still be deleting it, or another program still uses "
                                         "it: try again later")});
    EXPECT_FALSE(vsstest::Exists(never.Report));
    // The refused start made no copy of its own.
    EXPECT_EQ(1, Counters().SnapshotsMade);
    release.Set();
    EXPECT_EQ(0u, local.Wait());
  }

  // A copy in use whose owner's entry (written here, as any process that
  // can write the table could) gives a path that is no shadow copy's: a
  // join whose "0:" names nothing cannot define "0:" to it.
  {
    SCOPED_TRACE("a device path that fails the check");
    using namespace holder_layout;
    FakeVss_Reset();
    ForgedObjects objects;
    holder_layout::Table *table = objects.Table();
    ASSERT_TRUE(table != NULL);
    const wchar_t kFolder[] = L"\\??\\C:\\somewhere";
    Entry &entry = table->Entries[0];
    // This process stands for the owner: alive, with its proof of life.
    entry.ProcessId = GetCurrentProcessId();
    entry.Shares = 1;
    entry.Flags = kMadeCopy;
    for (int i = 0; i == 0 || kFolder[i - 1] != 0; ++i) table->DevicePaths[0][i] = kFolder[i];
    objects.Prove(0);
    objects.SetRecord(1, 'C');
    Probe never = Reporting(L"never.txt");
    Result refused = RunSnaprun(Folder, ProbeCommand(L"--local C:"), never);
    EXPECT_EQ(kExitDevice, refused.ExitCode);
    ExpectErrLines(refused.Err,
                   {Literal("snaprun: could not verify the shadow copy of C: in use before defining 0: for it: the "
                            "device path its owner gave, \\??\\C:\\somewhere, is not a shadow copy's device path (" +
                            SystemCause(VSSSHARE_CAUSE_COPY_UNVERIFIED) +
                            "); try again once the shadow copy in use has ended, or run snaprun in the logon "
                            "session of the process that made it")});
    EXPECT_FALSE(vsstest::Exists(never.Report));
    // Nothing counted, nothing made, nothing defined.
    uint32_t count;
    memcpy(&count, objects.Record, sizeof count);
    EXPECT_EQ(1u, count);
    EXPECT_EQ(0, Counters().SnapshotsMade);
    EXPECT_EQ(L"", vsstest::QueryExposureDevice());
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
  EXPECT_EQ("C:2", CopyInUse(Folder));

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

// --timeout: a start that is not ready in time (here the stand-in service
// holds a step) is given up at its time, with a line that says what it
// waited for and exit code 75. The process ends at once, holding the lock
// half-way through the start; the next start of another process repairs
// that and makes a new copy.
TEST_F(SnaprunTest, TimeoutGivesUpAStartThatIsNotReadyAndLeavesNothing) {
  const DWORD kSeconds = 2;
  // Time enough for a loaded machine to start snaprun and end it.
  const DWORD kSlackMs = 3000;
  struct Case {
    const char *Name;
    int Step;
    bool OtherMaker;  // another snaprun, without a timeout, is making the copy
  };
  const Case cases[] = {
      {"the writers freezing", FAKEVSS_STEP_DO_SNAPSHOT_SET, false},
      {"the service preparing", FAKEVSS_STEP_PREPARE_FOR_BACKUP, false},
      {"waiting for another maker", FAKEVSS_STEP_DO_SNAPSHOT_SET, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    FakeVss_Reset();
    ASSERT_EQ(0, FakeVss_SetFault(c.Step, FAKEVSS_FAULT_BLOCK, 0, FAKEVSS_ONCE));
    std::unique_ptr<Snaprun> maker;
    if (c.OtherMaker) {
      maker.reset(new Snaprun(Folder, ProbeCommand(L"C:")));
      ASSERT_EQ(1, FakeVss_WaitBlocked(kLimitMs));
    }
    Probe probe = Reporting(L"never.txt");
    DWORD began = GetTickCount();
    Snaprun run(Folder, ProbeCommand(L"--timeout " + std::to_wstring(kSeconds) + L" C:"), probe);
    if (!c.OtherMaker) ASSERT_EQ(1, FakeVss_WaitBlocked(kLimitMs));
    DWORD code = run.Wait();
    DWORD took = GetTickCount() - began;
    EXPECT_EQ(kExitTimeout, code);
    EXPECT_GE(took, kSeconds * 1000);
    EXPECT_LE(took, kSeconds * 1000 + kSlackMs);
    // The line that explains the exit code is the last one.
    ExpectErrLines(run.Err(), {Making('C'), Literal("snaprun: gave up after 2 s (--timeout) waiting for the "
                                                    "writers and the shadow copy service to make a shadow "
                                                    "copy of C:; the command was not started; try again "
                                                    "later or allow more time")});
    EXPECT_EQ("", run.Out());
    EXPECT_FALSE(vsstest::Exists(probe.Report));

    if (c.OtherMaker) {
      // The one that gave up only waited for the lock: the maker goes on.
      FakeVss_Unblock();
      EXPECT_EQ(0u, maker->Wait()) << maker->Err();
      EXPECT_EQ(1, Counters().SnapshotsMade);
      ExpectNothingHeld();
      continue;
    }
    // It never came as far as "0:".
    EXPECT_EQ(L"", vsstest::QueryExposureDevice());
    EXPECT_EQ(0, Counters().SnapshotsMade);
    // The stand-in counts the dead process's requester as live: put right
    // here, as the service drops a requester whose process has gone.
    FakeVss_Reset();
    Probe next = Reporting(L"next.txt");
    Result fresh = RunSnaprun(Folder, ProbeCommand(L"C:"), next);
    EXPECT_EQ(0u, fresh.ExitCode) << fresh.Err;
    ExpectErrLines(fresh.Err, {Making('C'), Ready('C')});
    EXPECT_EQ(L"\\Device\\HarddiskVolumeShadowCopy1", ReadReport(next.Report).Values["device"]);
    EXPECT_EQ(1, Counters().SnapshotsMade);
    ExpectNothingHeld();
  }
}

// Ctrl+C while a start with --timeout waits ends snaprun at once with the
// interrupt's code, long before its time, and leaves nothing behind either.
TEST_F(SnaprunTest, CtrlCDuringATimedStartEndsSnaprunAtOnce) {
  ASSERT_EQ(0, FakeVss_SetFault(FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_BLOCK, 0, FAKEVSS_ONCE));
  NamedEvent ready;
  Probe probe = Reporting(L"never.txt");
  InterruptedRun run(Folder, ProbeCommand(L"--timeout 600 C:"), probe, ready);
  ASSERT_EQ(1, FakeVss_WaitBlocked(kLimitMs));
  ready.Set();
  EXPECT_EQ(kExitInterrupted, run.Wait());
  ExpectErrLines(run.Err(), {Making('C'), Literal("snaprun: interrupted while waiting for the shadow copy of "
                                                  "C:; the command was not started")});
  EXPECT_FALSE(vsstest::Exists(probe.Report));
  EXPECT_EQ(L"", vsstest::QueryExposureDevice());

  FakeVss_Reset();
  Result fresh = RunSnaprun(Folder, ProbeCommand(L"C:"));
  EXPECT_EQ(0u, fresh.ExitCode) << fresh.Err;
  EXPECT_EQ(1, Counters().SnapshotsMade);
}

// ---- --as: the frozen volume under a drive letter of the user's choice ----
//
// snaprun defines the letter in its own namespace, which under Wine every
// process shares: the test sees snaprun's definition as QueryDosDeviceW
// reports it. (Reading files through it under Wine is the frozen volume
// test's.)

// Every spelling of the letter names the same one; while the command runs
// it names the copy's device, as "0:" does, and VSSSHARE_ROOT names its root.
// A joined snaprun may choose a letter of its own for the same copy.
TEST_F(SnaprunTest, LetterOfItsChoiceNamesTheShadowCopyWhileTheCommandRuns) {
  const std::wstring kCopy1 = L"\\Device\\HarddiskVolumeShadowCopy1";
  struct Case {
    const wchar_t *Alias;
    wchar_t Letter;
  };
  const Case cases[] = {{L"X", L'X'}, {L"x", L'X'}, {L"X:", L'X'}, {L"x:\\", L'X'}, {L"b:", L'B'}};
  for (const Case &c : cases) {
    SCOPED_TRACE(Utf8(c.Alias));
    FakeVss_Reset();
    const wchar_t name[3] = {c.Letter, L':', 0};
    ASSERT_EQ(L"", vsstest::QueryDosName(name));
    NamedEvent started, release;
    Probe probe = Held(started, release, Reporting(L"alias.txt"));
    DeleteFileW(probe.Report.c_str());
    Snaprun run(Folder, ProbeCommand(std::wstring(L"--as ") + c.Alias + L" C:"), probe);
    ASSERT_TRUE(started.Wait());
    EXPECT_EQ(kCopy1, vsstest::QueryDosName(name));
    Report report = ReadReport(probe.Report);
    EXPECT_EQ(std::wstring(name) + L"\\", report.Values["root"]);
    EXPECT_EQ(kCopy1, report.Values["device"]);
    release.Set();
    EXPECT_EQ(0u, run.Wait());
    ExpectErrLines(run.Err(), {Making('C'), Ready('C'), Under('C', static_cast<char>(c.Letter))});
    EXPECT_EQ(L"", vsstest::QueryDosName(name));
    ExpectNothingHeld();
  }

  FakeVss_Reset();
  NamedEvent ownerStarted, ownerRelease, joinerStarted, joinerRelease;
  Snaprun owner(Folder, ProbeCommand(L"--as X: C:"), Held(ownerStarted, ownerRelease));
  ASSERT_TRUE(ownerStarted.Wait());
  Probe joinerProbe = Held(joinerStarted, joinerRelease, Reporting(L"joiner.txt"));
  Snaprun joiner(Folder, ProbeCommand(L"--join --as Y: C:"), joinerProbe);
  ASSERT_TRUE(joinerStarted.Wait());
  EXPECT_EQ(L"Y:\\", ReadReport(joinerProbe.Report).Values["root"]);
  EXPECT_EQ(kCopy1, vsstest::QueryDosName(L"X:"));
  EXPECT_EQ(kCopy1, vsstest::QueryDosName(L"Y:"));
  joinerRelease.Set();
  EXPECT_EQ(0u, joiner.Wait());
  ExpectErrLines(joiner.Err(), {Joined('C', 2), Under('C', 'Y')});
  EXPECT_EQ(L"", vsstest::QueryDosName(L"Y:"));
  EXPECT_EQ(kCopy1, vsstest::QueryDosName(L"X:")) << "the joiner took the owner's letter";
  ownerRelease.Set();
  EXPECT_EQ(0u, owner.Wait());
  EXPECT_EQ(L"", vsstest::QueryDosName(L"X:"));
  EXPECT_EQ(1, Counters().SnapshotsMade);
}

// A letter that cannot serve is refused with the reason, before any shadow
// copy is made: what is no drive letter (a digit, two letters) as a usage
// error; one that names anything (a disk, a device, a live shadow copy)
// with a code of its own. Whatever the letter named stays as it was.
TEST_F(SnaprunTest, RefusesALetterThatCannotServeBeforeMakingACopy) {
  const std::wstring disk = vsstest::QueryDosName(L"C:");
  ASSERT_FALSE(disk.empty()) << "C: names no device here";
  const std::string kGiveAnother = "; give --as a drive letter that names nothing";
  enum Arrange { kNothing, kDefined, kLiveCopy };
  struct Case {
    const char *Name;
    const wchar_t *Options;
    Arrange Before;
    const wchar_t *Target;  // kDefined: what the test defines X: to
    DWORD ExitCode;
    std::string Message;    // the whole line after "snaprun: "
  };
  const std::string kTakes = "--as takes one drive letter, A to Z, such as X or X:; ";
  const std::string kHelp = " (see snaprun --help)";
  const Case cases[] = {
      {"a digit", L"--as 0: C:", kNothing, nullptr, kExitUsage,
       kTakes + "\"0:\" is a digit, which many programs do not take for a drive" + kHelp},
      {"a digit alone", L"--as 1 C:", kNothing, nullptr, kExitUsage,
       kTakes + "\"1\" is a digit, which many programs do not take for a drive" + kHelp},
      {"two letters", L"--as XY C:", kNothing, nullptr, kExitUsage, kTakes + "\"XY\" has 2 letters" + kHelp},
      {"two letters and a colon", L"--as xy: C:", kNothing, nullptr, kExitUsage,
       kTakes + "\"xy:\" has 2 letters" + kHelp},
      {"a path", L"--as X:\\data C:", kNothing, nullptr, kExitUsage,
       kTakes + "\"X:\\data\" is not a drive letter" + kHelp},
      {"no letter", L"C: --as", kNothing, nullptr, kExitUsage,
       "--as takes one drive letter, A to Z, such as X or X:" + kHelp},
      {"twice", L"--as X: --as Y: C:", kNothing, nullptr, kExitUsage, "give --as once" + kHelp},
      {"with --status", L"--status --as X:", kNothing, nullptr, kExitUsage,
       "--as is for a command's run, not for --status" + kHelp},
      {"a disk", L"--as C: C:", kNothing, nullptr, kExitAliasInUse,
       "C: is in use (it names " + Utf8(disk) + ", a disk)" + kGiveAnother},
      {"another device", L"--as X: C:", kDefined, L"\\Device\\SomeoneElses", kExitAliasInUse,
       "X: is in use (it names \\Device\\SomeoneElses)" + kGiveAnother},
      // A letter is taken back only when it names a shadow copy's device
      // that is gone; a device of another form proves nothing, even one
      // that does not exist.
      {"a missing device of another form", L"--as X: C:", kDefined, L"\\Device\\HarddiskVolume99",
       kExitAliasInUse, "X: is in use (it names \\Device\\HarddiskVolume99)" + kGiveAnother},
      {"a live shadow copy", L"--as X: C:", kLiveCopy, nullptr, kExitAliasInUse,
       "X: is in use (it names \\Device\\HarddiskVolumeShadowCopy1, a shadow copy that still exists)" +
           kGiveAnother},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    FakeVss_Reset();
    NamedEvent started, release;
    std::unique_ptr<Snaprun> holder;
    if (c.Before == kDefined) ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"X:", c.Target));
    if (c.Before == kLiveCopy) {
      holder.reset(new Snaprun(Folder, ProbeCommand(L"--as X: C:"), Held(started, release)));
      ASSERT_TRUE(started.Wait());
    }
    const std::wstring before = vsstest::QueryDosName(L"X:");
    FakeVssCounters counters = Counters();

    Probe probe = Reporting(L"never.txt");
    // --status takes no command.
    bool status = std::wstring(c.Options).find(L"--status") != std::wstring::npos;
    Result result = RunSnaprun(Folder, status ? std::wstring(c.Options) : ProbeCommand(c.Options), probe);
    EXPECT_EQ(c.ExitCode, result.ExitCode);
    ExpectErrLines(result.Err, {Literal("snaprun: " + c.Message)});
    EXPECT_EQ("", result.Out);
    EXPECT_FALSE(vsstest::Exists(probe.Report));
    // No shadow copy made, nor even asked for.
    EXPECT_EQ(counters.ComponentsCreated, Counters().ComponentsCreated);
    EXPECT_EQ(counters.SnapshotsMade, Counters().SnapshotsMade);
    EXPECT_EQ(before, vsstest::QueryDosName(L"X:"));
    EXPECT_EQ(disk, vsstest::QueryDosName(L"C:"));

    if (c.Before == kDefined)
      EXPECT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, L"X:",
                                   c.Target));
    if (holder) {
      release.Set();
      EXPECT_EQ(0u, holder->Wait());
      EXPECT_EQ(1, Counters().SnapshotsMade);
    }
    EXPECT_EQ(L"", vsstest::QueryDosName(L"X:"));
    ExpectNothingHeld();
  }
}

// Another program defines the letter while the copy is being made: snaprun
// covers nothing of it (Wine refuses the second definition; Windows would
// stack it, and snaprun takes its own back at once), runs nothing, and ends
// the copy it made.
TEST_F(SnaprunTest, LetterDefinedByAnotherProgramWhileTheCopyIsMadeIsLeftAlone) {
  const wchar_t kOther[] = L"\\Device\\SomeoneElses";
  ASSERT_EQ(0, FakeVss_SetFault(FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_BLOCK, 0, FAKEVSS_ONCE));
  Probe probe = Reporting(L"never.txt");
  Snaprun run(Folder, ProbeCommand(L"--as X: C:"), probe);
  ASSERT_EQ(1, FakeVss_WaitBlocked(kLimitMs));
  ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, L"X:", kOther));
  FakeVss_Unblock();
  EXPECT_EQ(kExitAliasInUse, run.Wait());
  ExpectFailureLine(Result{kExitAliasInUse, run.Out(), run.Err()}, {Making('C'), Ready('C')},
                    "X: is in use (it names \\Device\\SomeoneElses): another program defined it while the "
                    "shadow copy of C: was made; the command was not started; give --as a drive letter that "
                    "names nothing");
  EXPECT_FALSE(vsstest::Exists(probe.Report));
  EXPECT_EQ(kOther, vsstest::QueryDosName(L"X:"));
  EXPECT_EQ(1, Counters().SnapshotsMade);
  EXPECT_EQ(1, Counters().BackupCompleteCalls);
  EXPECT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH | DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, L"X:",
                               kOther));
}

// Ctrl+C in the middle of the command: snaprun stops it and removes the
// letter before the copy ends. (Wine delivers no Ctrl+Break; snaprun's
// handler takes it as Ctrl+C, see above.)
TEST_F(SnaprunTest, CtrlCInTheMiddleOfTheCommandRemovesTheLetter) {
  const wchar_t *commandReactions[] = {L"exit", L"ignore"};
  for (const wchar_t *reaction : commandReactions) {
    SCOPED_TRACE(Utf8(reaction));
    FakeVss_Reset();
    NamedEvent started, never;
    Probe probe = Held(started, never, Reporting(L"interrupted.txt"));
    probe.Ctrl = reaction;
    InterruptedRun run(Folder, ProbeCommand(L"--as X: C:"), probe, started);
    EXPECT_EQ(kExitInterrupted, run.Wait());
    ExpectErrLines(run.Err(), {Making('C'), Ready('C'), Under('C', 'X'),
                               Literal("snaprun: interrupted; the command was stopped and the shadow "
                                       "copy was ended")});
    EXPECT_EQ(L"X:\\", ReadReport(probe.Report).Values["root"]);
    EXPECT_EQ(L"", vsstest::QueryDosName(L"X:"));
    ExpectNothingHeld();
  }
}

// The letter is defined only once the copy is ready: a start given up
// (--timeout) never defined it, and the process that gave up leaves none.
TEST_F(SnaprunTest, TimedOutStartLeavesNoLetter) {
  ASSERT_EQ(0, FakeVss_SetFault(FAKEVSS_STEP_DO_SNAPSHOT_SET, FAKEVSS_FAULT_BLOCK, 0, FAKEVSS_ONCE));
  Probe probe = Reporting(L"never.txt");
  Snaprun run(Folder, ProbeCommand(L"--timeout 2 --as X: C:"), probe);
  ASSERT_EQ(1, FakeVss_WaitBlocked(kLimitMs));
  EXPECT_EQ(L"", vsstest::QueryDosName(L"X:"));
  EXPECT_EQ(kExitTimeout, run.Wait());
  ExpectFailureLine(Result{kExitTimeout, run.Out(), run.Err()}, {Making('C')}, "gave up after 2 s (--timeout)");
  EXPECT_FALSE(vsstest::Exists(probe.Report));
  EXPECT_EQ(L"", vsstest::QueryDosName(L"X:"));

  // The stand-in counts the dead process's requester as live (see above).
  FakeVss_Reset();
  Result fresh = RunSnaprun(Folder, ProbeCommand(L"--as X: C:"));
  EXPECT_EQ(0u, fresh.ExitCode) << fresh.Err;
  ExpectErrLines(fresh.Err, {Making('C'), Ready('C'), Under('C', 'X')});
  EXPECT_EQ(L"", vsstest::QueryDosName(L"X:"));
}

// A snaprun killed while its command runs gives nothing back: its letter
// stays, naming a copy whose device went with the process. --status shows
// the letter, alive while the copy lives and gone after; the next
// snaprun --as of that letter takes it back, and runs.
TEST_F(SnaprunTest, KilledSnaprunsLetterIsShownByStatusAndTakenBackByTheNextRun) {
  const std::wstring kCopy1 = L"\\Device\\HarddiskVolumeShadowCopy1";
  struct Seen {
    const char *State;
    bool CopyInUse;
    std::string Line;
  };
  auto expectStatus = [&](const Seen &seen) {
    jsonread::Value status = StatusJson(Folder);
    const jsonread::Value &letters = status["shadow_copy_letters"];
    ASSERT_EQ(jsonread::Value::kArray, letters.Type);
    ASSERT_EQ(1u, letters.Array.size());
    EXPECT_EQ(L"K", letters.Array[0]["letter"].String);
    EXPECT_EQ(kCopy1, letters.Array[0]["device"].String);
    EXPECT_EQ(Wide(seen.State), letters.Array[0]["state"].String);
    EXPECT_EQ(seen.CopyInUse, letters.Array[0]["copy_in_use"].Bool);
    EXPECT_EQ(0u, letters.Array[0]["error"].Number);
    Result text = RunSnaprun(Folder, L"--status");
    EXPECT_EQ(0u, text.ExitCode);
    std::vector<std::string> lines = OutLines(text.Out);
    // The copy (or none), "0:", then the letter.
    ASSERT_LE(3u, lines.size()) << text.Out;
    EXPECT_EQ(seen.Line, lines[2]) << text.Out;
  };

  NamedEvent started, release;
  Probe probe = Held(started, release, Reporting(L"killed.txt"));
  Snaprun killed(Folder, ProbeCommand(L"--as K: C:"), probe);
  ASSERT_TRUE(started.Wait());
  {
    SCOPED_TRACE("while it runs");
    expectStatus({"alive", true, "K: here -> \\Device\\HarddiskVolumeShadowCopy1: its shadow copy is alive, the one in use"});
  }
  DWORD command = static_cast<DWORD>(_wtol(ReadReport(probe.Report).Values["pid"].c_str()));
  HANDLE commandProcess = OpenProcess(SYNCHRONIZE, FALSE, command);
  TerminateProcess(killed.Process(), 9);
  EXPECT_EQ(9u, killed.Wait());
  // Its command runs on; it is let go, and waited for.
  release.Set();
  if (commandProcess != NULL) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(commandProcess, kLimitMs));
    CloseHandle(commandProcess);
  }
  EXPECT_EQ(kCopy1, vsstest::QueryDosName(L"K:"));
  {
    SCOPED_TRACE("after the kill");
    expectStatus({"gone", false,
                  "K: here -> \\Device\\HarddiskVolumeShadowCopy1: its shadow copy is gone; the next snaprun --as "
                  "K: takes the letter back"});
  }

  Probe nextProbe = Reporting(L"next.txt");
  Result next = RunSnaprun(Folder, ProbeCommand(L"--as k C:"), nextProbe);
  EXPECT_EQ(0u, next.ExitCode) << next.Err;
  ExpectErrLines(next.Err, {Literal("snaprun: took back K:, which named a shadow copy that has ended "
                                    "(\\Device\\HarddiskVolumeShadowCopy1)"),
                            Making('C'), Ready('C'), Under('C', 'K')});
  EXPECT_EQ(L"K:\\", ReadReport(nextProbe.Report).Values["root"]);
  // The stand-in numbers the next copy 2: the killed one never ended in its books.
  EXPECT_EQ(L"\\Device\\HarddiskVolumeShadowCopy2", ReadReport(nextProbe.Report).Values["device"]);
  EXPECT_EQ(L"", vsstest::QueryDosName(L"K:"));
  EXPECT_EQ(0u, StatusJson(Folder)["shadow_copy_letters"].Array.size());
  // The killed snaprun never released its copy in the stand-in's books.
  FakeVss_Reset();
}

}  // namespace
