// Nothing the library leaves behind needs an administrator: a "0:" that
// names a shadow copy which has ended is taken back by the next start or
// end that meets it, whoever made it and whatever else is gone with it
// (its maker, its entry, the coordination objects, its proof of life). A
// "0:" the library cannot tell for its own is never touched.
//
// Each case is a script of what hosts and an operator do, and what a host
// then observes. Hosts live in emulated logon sessions (the seam's XP
// namespaces, tests/support/logon_sessions.h): "1", "2", or "system".
#include "sharing_fixture.h"

#include <string.h>

#include <map>
#include <memory>
#include <sstream>

#include "holder_view.h"
#include "logon_sessions.h"

namespace sharing {
namespace {

using vsstest::HostProcess;

struct HostPlan {
  const char *Name;
  const char *Session;
  const char *Mode;  // VSS_Init's, or null for none
};

struct LeftoverCase {
  const char *Name;
  std::vector<HostPlan> Hosts;
  // "<host> <command> = <reply>"  a vsshost command and its reply;
  //                               copy<n> stands for the n-th copy's device
  // "<host> kill"                 TerminateProcess, as a crash would end it
  // "<host> exit"                 ExitProcess with the library loaded
  // "operator remove <session>"   removes the current "0:" of that namespace
  // "operator define <session> <target>"
  // "see <session> = <target>"    "0:" as a process of that session resolves it ("-": undefined)
  // "objects gone"                no process has the coordination objects open
  // "record <local|global> = <count> <letter>"
  // "service lag" / "service finish"  the deletion of ended copies' devices
  //                               is held back / finished (fakevss_control.h)
  // "device <path> gone"          waits for that device to go (bounded)
  std::vector<const char *> Steps;
};

void PrintTo(const LeftoverCase &c, std::ostream *out) { *out << c.Name; }

std::string Expand(const std::string &text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 4, "copy") == 0 && i + 4 < text.size() && isdigit(static_cast<unsigned char>(text[i + 4]))) {
      size_t end = i + 4;
      while (end < text.size() && isdigit(static_cast<unsigned char>(text[end]))) ++end;
      out += "\\Device\\HarddiskVolumeShadowCopy" + text.substr(i + 4, end - i - 4);
      i = end;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// Wine's own name of "0:" in an emulated session's namespace.
std::wstring NameIn(const std::string &session) {
  return session == "system" ? std::wstring(L"0:") : std::wstring(1, static_cast<wchar_t>(session[0])) + L"0:";
}

class Leftovers : public SharingTest, public testing::WithParamInterface<LeftoverCase> {
 protected:
  HostProcess &HostNamed(const std::string &name) {
    auto found = Running.find(name);
    if (found != Running.end()) return *found->second;
    for (const HostPlan &plan : GetParam().Hosts)
      if (name == plan.Name) return *(Running[name] = &HostIn(plan.Session, plan.Mode));
    ADD_FAILURE() << "no host " << name;
    return *(Running[name] = &Host(NULL));
  }

  void Run(const std::string &step) {
    SCOPED_TRACE(step);
    std::string command = Expand(step), expected;
    size_t equals = command.find(" = ");
    if (equals != std::string::npos) {
      expected = command.substr(equals + 3);
      command = command.substr(0, equals);
    }
    std::istringstream words(command);
    std::string first, second, third;
    words >> first >> second >> third;
    if (first == "covering") {
      // For the hosts started from here on, which inherit it.
      SetEnvironmentVariableA(vsstest::kCoverGlobalVariable, "0");
    } else if (first == "operator") {
      std::wstring name = NameIn(third);
      if (second == "remove") {
        ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, name.c_str(), NULL));
      } else {
        std::string target;
        words >> target;
        ASSERT_TRUE(DefineDosDeviceW(DDD_RAW_TARGET_PATH, name.c_str(), std::wstring(target.begin(), target.end()).c_str()));
      }
    } else if (first == "see") {
      EXPECT_EQ(expected == "-" ? "" : expected, DeviceSeenIn(second.c_str()));
    } else if (first == "objects") {
      EXPECT_TRUE(NamedObjectsGone());
    } else if (first == "service") {
      if (second == "lag")
        FakeVss_SetDeletionLag(1);
      else
        FakeVss_FinishDeletions();
    } else if (first == "device") {
      std::wstring device = L"\\\\?\\GLOBALROOT" + std::wstring(second.begin(), second.end());
      bool gone = false;
      for (int attempt = 0; attempt < 100 && !gone; ++attempt) {
        HANDLE open = CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
        gone = open == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND;
        if (open != INVALID_HANDLE_VALUE) CloseHandle(open);
        if (!gone) Sleep(100);
      }
      EXPECT_TRUE(gone);
    } else if (first == "record") {
      EXPECT_EQ(expected, Record(second == "global"));
    } else if (second == "kill") {
      Kill(HostNamed(first));
      Running.erase(first);
    } else if (second == "exit") {
      HostProcess &host = HostNamed(first);
      host.Send("exit 0");
      EXPECT_EQ(0u, host.WaitExit());
      Running.erase(first);
    } else {
      EXPECT_EQ(expected, HostNamed(first).Call(command.substr(first.size() + 1)));
    }
  }

  std::map<std::string, HostProcess *> Running;
};

TEST_P(Leftovers, NeverBlockALaterStart) {
  for (const char *step : GetParam().Steps) {
    Run(step);
    if (HasFatalFailure()) break;
  }
  SetEnvironmentVariableA(vsstest::kCoverGlobalVariable, NULL);
}

const char kStartedReply[] = "start C = 0 0:";

// Causes as vsshost's "error" shows them.
#define FILE_NOT_FOUND "0x00000002"
#define DEVICE_IN_USE "0x000000B7"

const LeftoverCase kCases[] = {
    // An administrator removed the owner's "0:"; its copy ended; a second
    // owner's "0:" outlives it and every object.
    {"OwnersZeroRemovedThenNextOwnerKilled",
     {{"A", "1", "1"}, {"B", "1", "1"}, {"C", "1", "1"}},
     {"A start C = 0 0:", "operator remove 1", "A end = -106", "A error = " FILE_NOT_FOUND, "A exit",
      "B start C = 0 0:", "see 1 = copy2", "B kill", "objects gone", "see 1 = copy2",
      "C start C = 0 0:", "see 1 = copy3", "C end = 0", "see 1 = -"}},
    {"OwnersZeroRemovedThenOwnerKilled",
     {{"A", "1", "1"}, {"B", "1", "1"}, {"C", "1", "1"}},
     {"A start C = 0 0:", "operator remove 1", "A kill", "B start C = 0 0:", "B kill", "objects gone",
      "C start C = 0 0:", "see 1 = copy3", "C end = 0", "see 1 = -"}},
    // The same with a joiner that defined its own "0:" once the owner's was
    // gone, and was killed after the owner.
    {"OwnersZeroRemovedThenJoinerKilled",
     {{"A", "1", "1"}, {"J", "1", "1"}, {"C", "1", "1"}},
     {"A start C = 0 0:", "operator remove 1", "J start C = 0 0:", "see 1 = copy1", "A kill", "J kill",
      "objects gone", "see 1 = copy1", "C start C = 0 0:", "see 1 = copy2", "C end = 0", "see 1 = -"}},
    // A joiner reads through another joiner's definition in the owner's own
    // namespace, and keeps it when its maker ends: a joiner's definition
    // lasts as long as the copy it names, and goes with it.
    {"SecondJoinerKeepsTheFirstJoinersZero",
     {{"O", "1", "1"}, {"J1", "1", "1"}, {"J2", "1", "1"}},
     {"O start C = 0 0:", "operator remove 1", "J1 start C = 0 0:", "J2 start C = 0 0:", "J1 end = 0",
      "J2 query = copy1", "J2 end = 0", "see 1 = copy1", "O end = 0", "see 1 = -"}},
    // A process without a proof of life keeps no entry and leaves no trace
    // but its "0:".
    {"OwnerWithoutProofKilled",
     {{"A", "1", "1"}, {"B", "1", "1"}},
     {"A fault CreateEventA 1 1 8 = ok", "A start C = 0 0:", "A kill", "objects gone", "see 1 = copy1",
      "B start C = 0 0:", "see 1 = copy2", "B end = 0", "see 1 = -"}},
    // One whose logon session could not be read.
    {"OwnerWithoutNamespaceKilled",
     {{"A", "1", "1"}, {"B", "1", "1"}},
     {"A fault GetTokenInformation 1 1 5 = ok", "A start C = 0 0:", "A kill", "B start C = 0 0:",
      "see 1 = copy2", "B end = 0", "see 1 = -"}},
    // A process that works without the objects.
    {"OwnerWithoutObjectsKilled",
     {{"A", "1", NULL}, {"B", "1", "1"}},
     {"A start C = 0 0:", "A kill", "B start C = 0 0:", "see 1 = copy2", "B end = 0", "see 1 = -"}},
    // A joiner's own "0:" in another namespace than its owner's outlives the
    // copy, out of the owner's reach; the next start there takes it back.
    {"JoinersZeroOutlivesItsCopy",
     {{"O", "1", "1"}, {"J", "2", "1"}, {"K", "2", "1"}},
     {"O start C = 0 0:", "J start C = 0 0:", "see 2 = copy1", "J end = 0", "see 2 = copy1", "O end = 0",
      "see 2 = copy1", "J exit", "O exit", "objects gone", "K start C = 0 0:", "see 2 = copy2", "K end = 0",
      "see 2 = -"}},
    // The maker of a joiner's definition killed after its readers ended.
    {"JoinersDefinitionMakerKilledLast",
     {{"O", "1", "1"}, {"J", "2", "1"}, {"R", "2", "1"}, {"K", "2", "1"}},
     {"O start C = 0 0:", "J start C = 0 0:", "R start C = 0 0:", "R end = 0", "J kill", "O end = 0",
      "R exit", "O exit", "objects gone", "K start C = 0 0:", "see 2 = copy2", "K end = 0",
      "see 2 = -"}},
    // An operator's own "0:" in place of a killed owner's is never removed.
    {"OperatorsDefinitionStays",
     {{"A", "1", "1"}, {"B", "1", "1"}},
     {"A start C = 0 0:", "A kill", "operator remove 1", "operator define 1 \\Device\\OperatorsOwn",
      "B start C = -106 -", "B error = " DEVICE_IN_USE, "B end = -4", "see 1 = \\Device\\OperatorsOwn",
      "B exit", "objects gone", "see 1 = \\Device\\OperatorsOwn", "operator remove 1"}},
    // Only a device path of the form the service gives (a number, up to ten
    // digits) whose open says "not found" is a copy gone: a path without a
    // number, or one whose open fails otherwise ("path not found" proves
    // nothing), stays in the way.
    {"DevicePathWithoutANumber",
     {{"A", "1", "1"}},
     {"operator define 1 \\Device\\HarddiskVolumeShadowCopy", "A start C = -106 -", "A error = " DEVICE_IN_USE,
      "see 1 = \\Device\\HarddiskVolumeShadowCopy", "operator remove 1"}},
    {"TenDigitCopyThatDoesNotExist",
     {{"A", "1", "1"}},
     {"operator define 1 \\Device\\HarddiskVolumeShadowCopy4294967295", "A start C = 0 0:", "see 1 = copy1",
      "A end = 0", "see 1 = -"}},
    {"CopyWhoseOpenSaysPathNotFound",
     {{"A", "1", "1"}},
     {"operator define 1 copy77", "A fault CreateFileW 1 1 3 = ok", "A start C = -106 -",
      "A error = " DEVICE_IN_USE, "see 1 = copy77", "operator remove 1"}},
    // A copy the service has not finished deleting keeps its device a
    // while: a start that meets its "0:" is refused with a cause that says
    // so, and succeeds once the device is gone.
    {"CopyStillBeingDeleted",
     {{"O", "1", "1"}, {"J", "2", "1"}, {"K", "2", "1"}},
     {"O start C = 0 0:", "J start C = 0 0:", "J kill", "service lag", "O end = 0", "O unload = ok",
      "objects gone", "see 2 = copy1", "K start C = -106 -", "K error = 0x00000964", "see 2 = copy1",
      "service finish", "device copy1 gone", "K start C = 0 0:", "see 2 = copy2", "K end = 0", "see 2 = -"}},
    // A killed process with local names leaves "0:"; a process of that
    // session with global names joins another copy there.
    {"LocalNamesLeftoverMeetsGlobalJoiner",
     {{"L", "1", "0"}, {"O", "2", "1"}, {"J", "1", "1"}, {"K", "1", "1"}},
     {"L start C = 0 0:", "L kill", "O start C = 0 0:", "J start C = 0 0:", "see 1 = copy2", "J query = copy2",
      "J end = 0", "see 1 = copy2", "O end = 0", "see 1 = copy2", "K start C = 0 0:", "see 1 = copy3",
      "K end = 0", "see 1 = -"}},
    // A joiner that re-inits under other names while it holds its share
    // meets another record's copy: its own "0:" names the first copy.
    {"ReinitJoinerMeetsOtherRecordsCopy",
     {{"O1", "2", "1"}, {"J", "1", "1"}, {"O2", "3", "0"}},
     {"O1 start C = 0 0:", "J start C = 0 0:", "O2 start C = 0 0:", "J init 0 = 0", "J start C = -106 -",
      "J error = 0x00000964", "J query = copy1", "record local = 1 C"}},
    // A share counted in the record itself (no holder table), then a
    // re-init under other names and the end: the other record is untouched.
    {"ShareInRecordThenReinit",
     {{"P", "1", NULL}, {"Q", "2", "0"}},
     {"P fault CreateFileMappingA 2 0 8 = ok", "P init 1 = 0", "P start C = 0 0:", "Q start C = 0 0:",
      "record local = 1 C", "P init 0 = 0", "P end = 0", "record local = 1 C", "see 1 = -", "Q end = 0",
      "record local = 0 -"}},
    // The first start without a proof of life, the second with one: the
    // owner's end is still refused while another process uses the copy.
    {"FirstStartWithoutProof",
     {{"P", "1", "1"}, {"J", "1", "1"}},
     {"P fault CreateEventA 1 0 8 = ok", "P start C = 0 0:", "P start C = 0 0:", "J start C = 0 0:",
      "record global = 3 C", "P end = 0", "P end = -5", "J kill", "P end = 0", "record global = 0 -", "see 1 = -"}},
    // A user left a global "0:" it could not remove (a service joiner's,
    // which it read through), started again and was killed.
    {"UserWithLeftGlobalZeroKilled",
     {{"O", "1", "1"}, {"S", "system", "1"}, {"U", "2", "1"}},
     {"O start C = 0 0:", "S start C = 0 0:", "U start C = 0 0:", "U query = copy1", "S end = 0",
      "U query = copy1", "U end = 0", "U start C = 0 0:", "U query = copy1", "U kill", "O end = 0",
      "record global = 0 -"}},
    // An owner that re-inits under other names settles the record that
    // counts its copy when it ends: no record claims a copy that has ended.
    {"OwnerReinitsThenEnds",
     {{"P", "1", "1"}, {"Q", "2", "1"}},
     {"P start C = 0 0:", "P init 0 = 0", "P end = 0", "record global = 0 -", "see 1 = -",
      "Q start C = 0 0:", "see 2 = copy2", "Q end = 0", "record global = 0 -"}},
    // ... and is refused there while others use its copy; a joiner's end
    // gives its share back where it was counted.
    {"OwnerAndJoinerReinitThenEnd",
     {{"P", "1", "1"}, {"J", "2", "1"}},
     {"P start C = 0 0:", "J start C = 0 0:", "P init 0 = 0", "J init 0 = 0", "P end = -5",
      "record global = 2 C", "J end = 0", "record global = 1 C", "see 2 = copy1", "P end = 0",
      "record global = 0 -", "record local = 0 -", "see 1 = -"}},
    // A dead copy's global "0:" is out of a user's reach: a user's start
    // that meets it defines its own session's "0:", which overrides it
    // there, and its end removes exactly that one. The next LocalSystem
    // start takes the global one back.
    {"DeadGlobalZeroIsCoveredByAUser",
     {{"S", "system", "1"}, {"U", "1", "1"}, {"T", "system", "1"}},
     {"S start C = 0 0:", "S kill", "see 1 = copy1", "U start C = 0 0:", "see 1 = copy2", "U end = 0",
      "see 1 = copy1", "U exit", "T start C = 0 0:", "see 1 = copy3", "T end = 0", "see 1 = -"}},
    // Where the system does not let a session's name cover a global one,
    // the user's start is refused with access denied (the copy it made for
    // nothing is released at once), and the next LocalSystem start takes
    // the global one back.
    {"DeadGlobalZeroWaitsForAServiceWhereCoveringIsRefused",
     {{"S", "system", "1"}, {"U", "1", "1"}, {"T", "system", "1"}},
     {"S start C = 0 0:", "S kill", "see 1 = copy1", "covering refused", "U start C = -106 -",
      "U error = 0x00000005", "see 1 = copy1", "U exit", "T start C = 0 0:", "see 1 = copy3", "T end = 0",
      "see 1 = -"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Leftovers, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<LeftoverCase> &info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace sharing
