// What the sharing tests have in common: host processes (vsshost.exe) driven
// in lockstep, the shared record and "0:" as any process sees them, and the
// clean-up that leaves the next test a prefix without hosts, records or "0:".
#ifndef VSSSHARE_SHARING_FIXTURE_H
#define VSSSHARE_SHARING_FIXTURE_H

#include <windows.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakevss_control.h"
#include "host_process.h"
#include "platform_faults.h"
#include "test_helpers.h"
#include "vssshare.h"

namespace sharing {

// The kernel devices of the stand-in's first and second copy since a reset,
// as "0:" shows them.
extern const char kFirstCopy[];
extern const char kSecondCopy[];

// The access rights every account gets on the coordination objects.
const DWORD kMutexUseRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
const DWORD kSectionUseRights = SECTION_QUERY | SECTION_MAP_READ | SECTION_MAP_WRITE;

const char *MutexName(bool global);
const char *SectionName(bool global);
const char *HoldersName(bool global);  // the holder entries beside the record

// The record read by name: "<count> <letter>" with "-" for no letter
// ("2 C", "0 -"), or "absent".
std::string Record(bool global);
// All 1024 bytes of the section; empty when it does not exist.
std::vector<uint8_t> SectionBytes(bool global);
// The first target of "0:", empty when undefined.
std::string Device();
// "0:" in emulated logon session `session`'s own namespace ("system": the
// global one), and as a process of that session resolves it.
std::string DeviceIn(const char *session);
std::string DeviceSeenIn(const char *session);
// Every mapping of "0:" in `session`'s own namespace, the current one first
// (the seam keeps Windows' list of them, tests/support/device_stacks.h).
std::vector<std::string> MappingsIn(const char *session);
FakeVssCounters Counters();
// The stand-in's log lines written by process `pid`, without the pid prefix.
std::vector<std::string> LogOf(DWORD pid);

// What VSS_Status reports in `host`, as "<letter> <count>" ("C 2", "- 0").
std::string Status(vsstest::HostProcess &host);
// A reply of "start" that succeeded.
const char kStarted[] = "0 0:";
// A reply of "start" that wrote nothing.
std::string Refused(int rc);

class SharingTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A new host with the library loaded and, unless `mode` is null,
  // VSS_Init(mode) done. `arguments` go to its command line.
  vsstest::HostProcess &Host(const char *mode = "1", const std::string &arguments = std::string());
  // The same in an emulated logon session ("1" to "9", or "system" for a
  // LocalSystem process; tests/support/logon_sessions.h).
  vsstest::HostProcess &HostIn(const char *session, const char *mode = "1");
  // Ends every host ("exit 0", killed when it does not end).
  void EndHosts();
  // TerminateProcess, as a crash would end it: nothing of the library runs.
  static void Kill(vsstest::HostProcess &host);
  // The host's process id, as the holder entries show it.
  static std::string Pid(vsstest::HostProcess &host) { return std::to_string(host.Pid()); }

 private:
  std::vector<std::unique_ptr<vsstest::HostProcess>> Hosts;
};

// The coordination objects (mutex, record, holder entries) of both namespaces
// are gone; waits (bounded) for the handles of hosts that just ended to be closed.
bool NamedObjectsGone();

}  // namespace sharing

#endif
