/*
 * Starts host processes for the sharing tests, reads back what they leave in the kernel and the
 * fake service as short strings, and checks that nothing survives from one test to the next. Hosts
 * started through the fixture stay in its list until teardown, which ends them before it looks for
 * leftovers. That order matters because a named object lives as long as some process has it open.
 * For the same reason the helpers here that open such objects themselves close their handles
 * before returning or trying again.
 */
#include "sharing_fixture.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "logon_sessions.h"

namespace sharing {

const char kFirstCopy[] = "\\Device\\HarddiskVolumeShadowCopy1";
const char kSecondCopy[] = "\\Device\\HarddiskVolumeShadowCopy2";

const char *MutexName(bool global) { return global ? "Global\\VSSMutex04" : "VSSMutex04"; }
const char *SectionName(bool global) { return global ? "Global\\VSSShared04" : "VSSShared04"; }
const char *HoldersName(bool global) { return global ? "Global\\VSSShared04.Holders2" : "VSSShared04.Holders2"; }

// Count first, then letter: two shares of C read "2 C", and a record with no letter and no shares
// reads "0 -".
std::string Record(bool global) {
  vsstest::SharedRecordView record = vsstest::ReadSharedRecord(global);
  if (!record.Present) return "absent";
  return std::to_string(record.Count) + " " +
         (record.Letter != 0 ? std::string(1, static_cast<char>(record.Letter)) : std::string("-"));
}

// Empty when the section cannot be opened or mapped, otherwise exactly 1024 bytes, copied out
// before the view goes. The mutex is not taken, so no host should be changing the record
// meanwhile.
std::vector<uint8_t> SectionBytes(bool global) {
  std::vector<uint8_t> bytes;
  HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, SectionName(global));
  if (section == NULL) return bytes;
  const uint8_t *view = static_cast<const uint8_t *>(MapViewOfFile(section, FILE_MAP_READ, 0, 0, 1024));
  if (view != NULL) {
    bytes.assign(view, view + 1024);
    UnmapViewOfFile(view);
  }
  CloseHandle(section);
  return bytes;
}

std::string Device() {
  std::wstring target = vsstest::QueryExposureDevice();
  return std::string(target.begin(), target.end());
}

namespace {

int SessionNumber(const char *session) {
  return strcmp(session, "system") == 0 ? vsstest::kSystemSession : atoi(session);
}

// Cuts each wide character to one char, which keeps ASCII text such as device paths intact.
std::string Narrow(const std::wstring &text) { return std::string(text.begin(), text.end()); }

}  // namespace

std::string DeviceIn(const char *session) {
  return Narrow(vsstest::SessionExposureDevice(SessionNumber(session)));
}

std::string DeviceSeenIn(const char *session) {
  return Narrow(vsstest::ExposureDeviceAsSeenBy(SessionNumber(session)));
}

std::vector<std::string> MappingsIn(const char *session) {
  std::vector<std::string> mappings;
  for (const std::wstring &mapping : vsstest::ExposureMappingsIn(SessionNumber(session)))
    mappings.push_back(Narrow(mapping));
  return mappings;
}

FakeVssCounters Counters() {
  FakeVssCounters counters;
  memset(&counters, 0, sizeof counters);
  FakeVss_GetCounters(&counters);
  return counters;
}

// The prefix includes the closing bracket, so pid 12 does not pick up the lines of pid 123.
std::vector<std::string> LogOf(DWORD pid) {
  const std::string prefix = "[" + std::to_string(pid) + "] ";
  std::vector<std::string> lines;
  for (const std::string &line : FakeVss_LogLinesWithPid())
    if (line.compare(0, prefix.size(), prefix) == 0) lines.push_back(line.substr(prefix.size()));
  return lines;
}

// Letter first, the reverse of Record: the reply "0 67 1" becomes "C 1". A malformed reply or a
// non-zero code comes back as text, so the caller's comparison fails and shows it.
std::string Status(vsstest::HostProcess &host) {
  std::string reply = host.Call("status");
  int rc = 0, letter = 0, count = 0;
  if (sscanf(reply.c_str(), "%d %d %d", &rc, &letter, &count) != 3 || rc != 0)
    return "unexpected reply: " + reply;
  return (letter != 0 ? std::string(1, static_cast<char>(letter)) : std::string("-")) + " " +
         std::to_string(count);
}

std::string Refused(int rc) { return std::to_string(rc) + " -"; }

// Polls up to 100 times, 100 ms apart, so about ten seconds at worst.
bool NamedObjectsGone() {
  // The bound only guards against a hang; the handles of an ended process
  // are normally closed by the time its end is signalled.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool any = false;
    for (bool global : {false, true}) {
      HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, MutexName(global));
      HANDLE section = OpenFileMappingA(FILE_MAP_READ, FALSE, SectionName(global));
      HANDLE holders = OpenFileMappingA(FILE_MAP_READ, FALSE, HoldersName(global));
      if (mutex != NULL || section != NULL || holders != NULL) any = true;
      // Handles kept across the sleep would themselves keep the objects alive, and the next
      // attempt would find them again.
      for (HANDLE object : {mutex, section, holders})
        if (object != NULL) CloseHandle(object);
    }
    if (!any) return true;
    Sleep(100);
  }
  return false;
}

void SharingTest::SetUp() {
  FakeVss_Reset();
  ASSERT_TRUE(vsstest::RemoveStrayExposureDevice());
  ASSERT_TRUE(NamedObjectsGone()) << "coordination objects left by an earlier test";
}

void SharingTest::TearDown() {
  // A host held inside a blocked service step must be let go to end.
  FakeVss_Unblock();
  EndHosts();
  FakeVss_Reset();
  EXPECT_TRUE(vsstest::RemoveStrayExposureDevice());
  EXPECT_TRUE(NamedObjectsGone()) << "a coordination object outlived every host";
}

// A NULL mode stops after "load", so a test can arm faults before "init". The reference lasts
// until EndHosts.
vsstest::HostProcess &SharingTest::Host(const char *mode, const std::string &arguments) {
  Hosts.emplace_back(new vsstest::HostProcess(arguments));
  vsstest::HostProcess &host = *Hosts.back();
  EXPECT_EQ("ok", host.Call("load"));
  if (mode != NULL) {
    EXPECT_EQ("0", host.Call(std::string("init ") + mode));
  }
  return host;
}

vsstest::HostProcess &SharingTest::HostIn(const char *session, const char *mode) {
  // The host reads its session from the environment it inherits.
  SetEnvironmentVariableA(vsstest::kLogonSessionVariable, session);
  vsstest::HostProcess &host = Host(NULL);
  // The running host has its own copy of the environment; clearing ours keeps the session from
  // passing to hosts started later.
  SetEnvironmentVariableA(vsstest::kLogonSessionVariable, NULL);
  if (mode != NULL) {
    EXPECT_EQ("0", host.Call(std::string("init ") + mode));
  }
  return host;
}

void SharingTest::EndHosts() { Hosts.clear(); }

void SharingTest::Kill(vsstest::HostProcess &host) {
  host.Kill();
  EXPECT_EQ(9u, host.WaitExit());
}

}  // namespace sharing
