// The frozen volume read for real: snaprun.exe runs childprobe.exe, which
// prints a file through "0:\" while the live file is rewritten, all real
// processes under Wine.
//
// Wine cannot open files through the kernel device the library defines "0:"
// to. The stand-in service's frozen copies stand in for the device: at the
// shadow copy it copies a live folder (standing for the volume) and links
// "0:" in the prefix's dosdevices folder to the copy, which Wine resolves
// "0:\..." through, while the library's own definition of "0:" stays what
// QueryDosDeviceW reports. Each test turns the copies on for itself; the
// fixture's reset removes any link, so that no other test sees one. A
// letter of snaprun --as is read the same way: the stand-in links that
// letter's dosdevices entry to the copy as well, while snaprun's own
// definition of it is what QueryDosDeviceW reports.
#include <windows.h>

#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakevss_control.h"
#include "host_process.h"
#include "named_event.h"
#include "run_kit.h"
#include "test_files.h"
#include "test_helpers.h"

namespace {

using runkit::InheritableFile;
using runkit::RedirectedStartup;
using snaptest::kLimitMs;
using snaptest::NamedEvent;
using snaptest::ReleasingEvent;  // the tests' events: a probe left waiting when a test ends goes
using vsstest::NothingAt;
using vsstest::Opens;
using vsstest::Quote;
using vsstest::ReadText;
using vsstest::TempFolder;
using vsstest::UniqueName;
using vsstest::WriteText;

const DWORD kExitCannotPrint = 99;  // childprobe could not read PROBE_PRINT's file
const wchar_t kDevice[] = L"\\Device\\HarddiskVolumeShadowCopy1";
const char kAtStart[] = "as it was at the start\r\n";
const char kRewritten[] = "rewritten by another process while the command ran\r\n";

// How childprobe runs (see childprobe.cpp): the file it prints, and the
// events it signals once running and waits for before printing.
struct Probe {
  std::wstring Print;
  std::wstring Report;
  std::wstring Started;
  std::wstring Wait;
};

// snaprun.exe with childprobe.exe as its command (or `command`, when given),
// standard output and error going to files; the probe's settings reach it
// through the environment it inherits from snaprun.
class Snaprun {
 public:
  Snaprun(const TempFolder &folder, const std::wstring &options, const Probe &probe,
          const std::wstring &command = std::wstring()) {
    ZeroMemory(&Info, sizeof Info);
    std::wstring tag = UniqueName(L"run");
    OutPath = folder.File(tag + L".out");
    ErrPath = folder.File(tag + L".err");
    HANDLE out = InheritableFile(OutPath);
    HANDLE err = InheritableFile(ErrPath);
    STARTUPINFOW startup = RedirectedStartup(out, err);
    std::wstring commandLine = Quote(vsstest::BesideThisProgram(L"snaprun.exe")) + L" " + options + L" -- " +
                               (command.empty() ? Quote(vsstest::BesideThisProgram(L"childprobe.exe")) : command);
    const std::pair<const wchar_t *, std::wstring> settings[] = {{L"PROBE_PRINT", probe.Print},
                                                                 {L"PROBE_REPORT", probe.Report},
                                                                 {L"PROBE_STARTED", probe.Started},
                                                                 {L"PROBE_WAIT", probe.Wait}};
    for (const auto &setting : settings)
      SetEnvironmentVariableW(setting.first, setting.second.empty() ? NULL : setting.second.c_str());
    if (!CreateProcessW(NULL, &commandLine[0], NULL, NULL, TRUE, 0, NULL, NULL, &startup, &Info))
      ADD_FAILURE() << "cannot start snaprun: error " << GetLastError();
    else
      CloseHandle(Info.hThread);
    for (const auto &setting : settings) SetEnvironmentVariableW(setting.first, NULL);
    CloseHandle(out);
    CloseHandle(err);
  }

  ~Snaprun() {
    if (Info.hProcess == NULL) return;
    Kill();
    CloseHandle(Info.hProcess);
  }

  // The exit code; STILL_ACTIVE, a failure and a kill when it did not end in time.
  DWORD Wait() {
    if (Info.hProcess == NULL) return STILL_ACTIVE;
    if (WaitForSingleObject(Info.hProcess, kLimitMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "snaprun did not end; stderr: " << Err();
      Kill();
      return STILL_ACTIVE;
    }
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(Info.hProcess, &code);
    return code;
  }

  // Ends snaprun at once, as a crash would: it gives nothing back.
  void Kill() {
    if (WaitForSingleObject(Info.hProcess, 0) != WAIT_TIMEOUT) return;
    TerminateProcess(Info.hProcess, 9);
    WaitForSingleObject(Info.hProcess, kLimitMs);
  }

  std::string Out() const { return ReadText(OutPath); }
  std::string Err() const { return ReadText(ErrPath); }

 private:
  PROCESS_INFORMATION Info;
  std::wstring OutPath;
  std::wstring ErrPath;

  Snaprun(const Snaprun &) = delete;
  Snaprun &operator=(const Snaprun &) = delete;
};

// The value of childprobe's report line "key=value", its backslashes
// unescaped (the values here hold no line breaks).
std::string ReportValue(const std::wstring &report, const std::string &key) {
  std::string text = "\n" + ReadText(report);
  size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return "<no " + key + ">";
  at += key.size() + 2;
  std::string value;
  for (size_t i = at; i < text.size() && text[i] != '\n'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    value += text[i];
  }
  return value;
}

class FrozenVolumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeVss_Reset();  // also removes a link a crashed run left
    ASSERT_TRUE(vsstest::RemoveStrayExposureDevice());
    Link = FakeVss_FrozenLinkPath();
    ASSERT_FALSE(Link.empty()) << "frozen copies need Wine";
    ASSERT_TRUE(NothingAt(Link)) << "a link was left in dosdevices";
    ASSERT_TRUE(WriteText(Live.File(L"data.txt"), kAtStart));
    ASSERT_EQ(0, FakeVss_SetFrozenFolder(Live.Path.c_str()));
  }

  // Runs when a test fails half-way too: no link, no snapshot folder and no
  // "0:" stay for the tests after.
  void TearDown() override {
    FakeVss_Reset();
    vsstest::RemoveStrayExposureDevice();
    EXPECT_TRUE(NothingAt(Link)) << "the link was left in dosdevices";
  }

  // After a run: no copy alive, no link, no "0:".
  void ExpectEnded() {
    FakeVssCounters counters;
    FakeVss_GetCounters(&counters);
    EXPECT_EQ(0, counters.SnapshotsLive);
    EXPECT_EQ(0, counters.ComponentsLive);
    EXPECT_TRUE(NothingAt(Link));
    EXPECT_EQ(L"", vsstest::QueryExposureDevice());
    EXPECT_FALSE(Opens(L"0:\\data.txt"));
  }

  // A probe that prints "0:\data.txt" once `release` is set.
  Probe PrintsOnRelease(const NamedEvent &started, const NamedEvent &release, const wchar_t *report = NULL) {
    Probe probe;
    probe.Print = L"0:\\data.txt";
    probe.Started = started.Name;
    probe.Wait = release.Name;
    if (report != NULL) probe.Report = Files.File(report);
    return probe;
  }

  // The dosdevices entry the stand-in links a letter of snaprun --as under.
  std::wstring LetterLink(wchar_t letter) const { return Link.substr(0, Link.size() - 2) + letter + L":"; }

  TempFolder Live;   // stands for the volume
  TempFolder Files;  // the runs' output and reports
  std::wstring Link;
};

TEST_F(FrozenVolumeTest, CommandReadsTheFileAsItWasAtTheStartWhileTheLiveFileIsRewritten) {
  ReleasingEvent started, release;
  // Quiet: nothing but an error may reach standard error.
  Snaprun run(Files, L"--quiet C:", PrintsOnRelease(started, release, L"report.txt"));
  ASSERT_TRUE(started.Wait());

  // The shadow copy is made and the command runs: "0:" is still the
  // library's definition, to the copy's device, and the link is in place.
  EXPECT_EQ(kDevice, vsstest::QueryExposureDevice());
  std::wstring report = Files.File(L"report.txt");
  EXPECT_EQ("\\Device\\HarddiskVolumeShadowCopy1", ReportValue(report, "device"));
  EXPECT_EQ("0:\\", ReportValue(report, "root"));
  EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT),
            GetFileAttributesW(Link.c_str()) & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));

  // The test, another process than the command, rewrites the live file and
  // adds one.
  ASSERT_TRUE(WriteText(Live.File(L"data.txt"), kRewritten));
  ASSERT_TRUE(WriteText(Live.File(L"added.txt"), "added"));
  EXPECT_EQ(kRewritten, ReadText(Live.File(L"data.txt")));
  EXPECT_EQ(kAtStart, ReadText(L"0:\\data.txt"));
  EXPECT_EQ("<error 2>", ReadText(L"0:\\added.txt"));

  release.Set();
  EXPECT_EQ(0u, run.Wait()) << run.Err();
  EXPECT_EQ(kAtStart, run.Out());
  EXPECT_EQ("", run.Err());
  EXPECT_EQ(kRewritten, ReadText(Live.File(L"data.txt")));
  EXPECT_TRUE(FakeVss_LogHasLineStarting("FROZEN C1 0: linked to a copy of "));
  EXPECT_TRUE(FakeVss_LogHasLineStarting("FROZEN C1 0: link and copy removed"));
  ExpectEnded();
}

// Each shadow copy freezes the volume as it is when that copy is made.
TEST_F(FrozenVolumeTest, EachShadowCopyFreezesTheVolumeAsItIsThen) {
  const std::string contents[] = {kAtStart, kRewritten, std::string(100000, 'x')};
  for (const std::string &content : contents) {
    SCOPED_TRACE(content.size());
    ASSERT_TRUE(WriteText(Live.File(L"data.txt"), content));
    ReleasingEvent started, release;
    Snaprun run(Files, L"C:", PrintsOnRelease(started, release));
    ASSERT_TRUE(started.Wait());
    ASSERT_TRUE(WriteText(Live.File(L"data.txt"), "changed after the copy"));
    release.Set();
    EXPECT_EQ(0u, run.Wait()) << run.Err();
    EXPECT_TRUE(run.Out() == content) << run.Out().substr(0, 80);
    ExpectEnded();
  }
}

// A joined snaprun reads the owner's copy through the same link, and leaving
// does not take the link away from the owner.
TEST_F(FrozenVolumeTest, JoinedCommandReadsTheOwnersFrozenCopy) {
  ReleasingEvent ownerStarted, ownerRelease;
  Snaprun owner(Files, L"C:", PrintsOnRelease(ownerStarted, ownerRelease));
  ASSERT_TRUE(ownerStarted.Wait());
  ASSERT_TRUE(WriteText(Live.File(L"data.txt"), kRewritten));

  ReleasingEvent joinerStarted, joinerRelease;
  Snaprun joiner(Files, L"--join C:", PrintsOnRelease(joinerStarted, joinerRelease));
  ASSERT_TRUE(joinerStarted.Wait());
  joinerRelease.Set();
  EXPECT_EQ(0u, joiner.Wait()) << joiner.Err();
  EXPECT_EQ(kAtStart, joiner.Out());
  EXPECT_EQ(kAtStart, ReadText(L"0:\\data.txt")) << "the joiner's end took the link";
  EXPECT_EQ(kDevice, vsstest::QueryExposureDevice());

  ownerRelease.Set();
  EXPECT_EQ(0u, owner.Wait()) << owner.Err();
  EXPECT_EQ(kAtStart, owner.Out());
  FakeVssCounters counters;
  FakeVss_GetCounters(&counters);
  EXPECT_EQ(1, counters.SnapshotsMade);
  ExpectEnded();
}

// A snaprun killed while its command runs gives nothing back: its link stays
// (as its "0:" definition does), and the next reset, which every test starts
// with, removes it; later runs read their own copy.
TEST_F(FrozenVolumeTest, LinkOfAKilledSnaprunIsRemovedByTheNextReset) {
  {
    ReleasingEvent started, release;
    Snaprun run(Files, L"C:", PrintsOnRelease(started, release, L"killed.txt"));
    ASSERT_TRUE(started.Wait());
    run.Kill();
    EXPECT_EQ(kAtStart, ReadText(L"0:\\data.txt"));
    // The command outlives snaprun; it is let go, and waited for.
    HANDLE command = OpenProcess(SYNCHRONIZE, FALSE, strtoul(ReportValue(Files.File(L"killed.txt"), "pid").c_str(), NULL, 10));
    release.Set();
    if (command != NULL) {
      EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(command, kLimitMs));
      CloseHandle(command);
    }
  }
  EXPECT_FALSE(NothingAt(Link));

  FakeVss_Reset();
  EXPECT_TRUE(NothingAt(Link));
  EXPECT_FALSE(Opens(L"0:\\data.txt"));
  ASSERT_TRUE(vsstest::RemoveStrayExposureDevice());

  ASSERT_TRUE(WriteText(Live.File(L"data.txt"), kRewritten));
  ASSERT_EQ(0, FakeVss_SetFrozenFolder(Live.Path.c_str()));
  ReleasingEvent started, release;
  Snaprun run(Files, L"C:", PrintsOnRelease(started, release));
  ASSERT_TRUE(started.Wait());
  release.Set();
  EXPECT_EQ(0u, run.Wait()) << run.Err();
  EXPECT_EQ(kRewritten, run.Out());
  ExpectEnded();
}

// The library gives back what a host still holds when it is unloaded or its
// process exits; the copy's end then comes from inside the library's detach
// (under the loader lock), and the link goes all the same.
TEST_F(FrozenVolumeTest, HostThatUnloadsOrExitsHoldingTheCopyTakesTheLinkAlong) {
  const char *const leavings[] = {"unload", "exit 0"};
  for (const char *leaving : leavings) {
    SCOPED_TRACE(leaving);
    FakeVss_Reset();
    ASSERT_EQ(0, FakeVss_SetFrozenFolder(Live.Path.c_str()));
    vsstest::HostProcess host;
    ASSERT_EQ("ok", host.Call("load"));
    ASSERT_EQ("0", host.Call("init 1"));
    ASSERT_EQ("0 0:", host.Call("start C"));
    EXPECT_EQ(kDevice, vsstest::QueryExposureDevice());
    EXPECT_EQ(kAtStart, ReadText(L"0:\\data.txt"));
    if (std::string(leaving) == "unload") {
      EXPECT_EQ("ok", host.Call("unload"));
    } else {
      host.Send(leaving);
      EXPECT_EQ(0u, host.WaitExit());
    }
    ExpectEnded();
  }
}

// Without frozen copies (the default, as in every other test) no link is
// made, and under Wine nothing opens through "0:\" although "0:" is defined.
TEST_F(FrozenVolumeTest, WithoutFrozenCopiesNothingOpensThroughTheDevice) {
  FakeVss_Reset();
  ReleasingEvent started, release;
  Snaprun run(Files, L"C:", PrintsOnRelease(started, release));
  ASSERT_TRUE(started.Wait());
  EXPECT_EQ(kDevice, vsstest::QueryExposureDevice());
  EXPECT_TRUE(NothingAt(Link));
  release.Set();
  EXPECT_EQ(kExitCannotPrint, run.Wait());
  EXPECT_EQ("", run.Out());
  EXPECT_NE(std::string::npos, run.Err().find("childprobe: cannot open 0:\\data.txt")) << run.Err();
  EXPECT_FALSE(FakeVss_LogHasLineStarting("FROZEN"));
  ExpectEnded();
}

// snaprun --as X:: the command reads the frozen file through X:\ as well as
// through 0:\, and VSSSHARE_ROOT names X:\. snaprun defines X: to the
// copy's device, and the letter goes with the run.
TEST_F(FrozenVolumeTest, CommandReadsTheFrozenFileThroughTheLetterOfItsChoice) {
  ASSERT_EQ(L"", vsstest::QueryDosName(L"X:"));
  ASSERT_EQ(0, FakeVss_SetFrozenLetter(L'X'));
  ReleasingEvent started, release;
  Probe probe = PrintsOnRelease(started, release, L"report.txt");
  probe.Print = L"X:\\data.txt";
  Snaprun run(Files, L"--quiet --as X: C:", probe);
  ASSERT_TRUE(started.Wait());

  EXPECT_EQ(kDevice, vsstest::QueryDosName(L"X:"));
  EXPECT_EQ(kDevice, vsstest::QueryExposureDevice());
  std::wstring report = Files.File(L"report.txt");
  EXPECT_EQ("X:\\", ReportValue(report, "root"));
  EXPECT_EQ("\\Device\\HarddiskVolumeShadowCopy1", ReportValue(report, "device"));

  ASSERT_TRUE(WriteText(Live.File(L"data.txt"), kRewritten));
  EXPECT_EQ(kAtStart, ReadText(L"X:\\data.txt"));
  EXPECT_EQ(kAtStart, ReadText(L"0:\\data.txt"));

  release.Set();
  EXPECT_EQ(0u, run.Wait()) << run.Err();
  EXPECT_EQ(kAtStart, run.Out());
  EXPECT_EQ("", run.Err());
  EXPECT_EQ(L"", vsstest::QueryDosName(L"X:"));
  EXPECT_TRUE(FakeVss_LogHasLineStarting("FROZEN C1 X: linked to the same copy"));
  EXPECT_TRUE(NothingAt(LetterLink(L'x')));
  EXPECT_FALSE(Opens(L"X:\\data.txt"));
  ExpectEnded();
}

// xcopy, which Wine ships, copies a tree from the letter's root: as it was
// when the copy was made, whatever the live folder holds by then.
TEST_F(FrozenVolumeTest, XcopyCopiesATreeFromTheLettersRoot) {
  ASSERT_TRUE(CreateDirectoryW(Live.File(L"sub").c_str(), NULL));
  ASSERT_TRUE(CreateDirectoryW(Live.File(L"sub\\deeper").c_str(), NULL));
  ASSERT_TRUE(WriteText(Live.File(L"sub\\b.txt"), "b"));
  ASSERT_TRUE(WriteText(Live.File(L"sub\\deeper\\c.txt"), "c"));
  ASSERT_EQ(0, FakeVss_SetFrozenLetter(L'X'));
  std::wstring target = Files.File(L"copied");
  Snaprun run(Files, L"--quiet --as x C:", Probe(), L"xcopy X:\\ " + Quote(target + L"\\") + L" /E /I /Y");
  EXPECT_EQ(0u, run.Wait()) << run.Err();
  EXPECT_EQ("", run.Err());
  EXPECT_EQ(kAtStart, ReadText(target + L"\\data.txt"));
  EXPECT_EQ("b", ReadText(target + L"\\sub\\b.txt"));
  EXPECT_EQ("c", ReadText(target + L"\\sub\\deeper\\c.txt"));
  EXPECT_EQ(L"", vsstest::QueryDosName(L"X:"));
  EXPECT_TRUE(NothingAt(LetterLink(L'x')));
  ExpectEnded();
}

}  // namespace
