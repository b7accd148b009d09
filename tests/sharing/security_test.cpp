// Security of the coordination objects (the mutex, the record and the holder
// entries beside it) and of a holder's proof of life: the access list they
// are created with, inheritable handles (the proof's is not), opening with no
// more than the use rights (mode 2, and the fallback when another account
// made the objects), a descriptor that cannot be made, and the mutex and the
// record failing each on its own.
#include "sharing_fixture.h"

#include <aclapi.h>
#include <sddl.h>

namespace sharing {
namespace {

using vsstest::CallRecord;
using vsstest::HostProcess;

std::string SidText(PSID sid) {
  char *text = NULL;
  if (!ConvertSidToStringSidA(sid, &text)) return "<bad sid>";
  std::string result(text);
  LocalFree(text);
  return result;
}

std::string Hex(DWORD value) {
  char text[16];
  snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
  return text;
}

// The account this process runs as. Under Wine every process of the prefix
// runs as the same account, so it is also the account of any host.
std::string OwnAccount() {
  HANDLE token = NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "<no token>";
  DWORD buffer[128];
  DWORD needed = 0;
  BOOL ok = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed);
  CloseHandle(token);
  return ok ? SidText(reinterpret_cast<TOKEN_USER *>(buffer)->User.Sid) : "<no user>";
}

// The object's access list as "<type> <flags> <mask> <sid>" lines, in order.
std::vector<std::string> AccessList(HANDLE object) {
  std::vector<std::string> entries;
  PACL dacl = NULL;
  PSECURITY_DESCRIPTOR descriptor = NULL;
  DWORD error = GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, NULL, NULL, &dacl,
                                NULL, &descriptor);
  if (error != ERROR_SUCCESS) {
    entries.push_back("GetSecurityInfo failed " + std::to_string(error));
    return entries;
  }
  if (dacl == NULL) entries.push_back("no access list: everyone has full access");
  for (DWORD i = 0; dacl != NULL && i < dacl->AceCount; ++i) {
    void *ace = NULL;
    if (!GetAce(dacl, i, &ace)) break;
    const ACCESS_ALLOWED_ACE *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(ace);
    entries.push_back(std::to_string(allowed->Header.AceType) + " " + std::to_string(allowed->Header.AceFlags) +
                      " " + Hex(allowed->Mask) + " " +
                      SidText(const_cast<DWORD *>(&allowed->SidStart)));
  }
  LocalFree(descriptor);
  return entries;
}

std::vector<std::string> ExpectedAccessList(DWORD fullRights, DWORD useRights) {
  const std::string allowed = std::to_string(ACCESS_ALLOWED_ACE_TYPE) + " 0 ";
  return {allowed + Hex(fullRights) + " S-1-5-18",      // LocalSystem
          allowed + Hex(fullRights) + " S-1-5-32-544",  // Administrators
          allowed + Hex(fullRights) + " " + OwnAccount(),
          allowed + Hex(useRights) + " S-1-1-0"};       // Everyone
}

class SecurityTest : public SharingTest {
 protected:
  void TearDown() override {
    vsstest::ClearFaults();
    EXPECT_TRUE(library.Unload());
    SharingTest::TearDown();
  }
  vsstest::VssShareLibrary library;  // in this process, for what only the seam records
};

// Created by a host, read back through handles of the test's own.
class AccessListTest : public SecurityTest, public testing::WithParamInterface<bool> {};

TEST_P(AccessListTest, CreatedObjectsGrantFullAccessToSystemAdministratorsAndCreatorAndUseToEveryone) {
  const bool global = GetParam();
  Host(global ? "1" : "0");

  HANDLE mutex = OpenMutexA(READ_CONTROL, FALSE, MutexName(global));
  ASSERT_TRUE(mutex != NULL) << GetLastError();
  EXPECT_EQ(ExpectedAccessList(MUTEX_ALL_ACCESS, kMutexUseRights), AccessList(mutex));
  CloseHandle(mutex);

  for (const char *name : {SectionName(global), HoldersName(global)}) {
    SCOPED_TRACE(name);
    HANDLE section = OpenFileMappingA(READ_CONTROL, FALSE, name);
    ASSERT_TRUE(section != NULL) << GetLastError();
    EXPECT_EQ(ExpectedAccessList(SECTION_ALL_ACCESS, kSectionUseRights), AccessList(section));
    CloseHandle(section);
  }
}

// Every account may open a holder slot's proof of life, and the use and the
// read of a copy, to see that they are there, and do nothing else with
// them; no child of the holder inherits one, so that none keeps it alive
// once the holder has ended. The proof is named after the slot alone, the
// copy's use and read after the copy's device alone; the first user of a
// copy makes its use, and the others hold the same object.
TEST_F(SecurityTest, ProofOfLifeAndUsesLetEveryAccountWaitAndAreNotInherited) {
  HostProcess &owner = Host("1");
  ASSERT_TRUE(library.Load());
  ASSERT_EQ(0, library.Init(VSSSHARE_MODE_GLOBAL));
  ASSERT_EQ(kStarted, owner.Call("start C"));
  wchar_t path[4];
  ASSERT_EQ(0, library.Start('C', path));
  struct Made {
    const char *Name;
    DWORD LastError;
  };
  // This process reads the copy through the owner's "0:", which it did not make.
  const Made expected[] = {{"Global\\VSSUse04.HarddiskVolumeShadowCopy1", ERROR_ALREADY_EXISTS},
                           {"Global\\VSSRead04.HarddiskVolumeShadowCopy1", 0},
                           {"Global\\VSSSlot04.01", 0}};  // the owner holds slot 0
  std::vector<CallRecord> creates = vsstest::Records("CreateEventA");
  ASSERT_EQ(3u, creates.size());
  for (size_t i = 0; i < creates.size(); ++i) {
    SCOPED_TRACE(creates[i].Name);
    EXPECT_EQ(expected[i].Name, creates[i].Name);
    EXPECT_EQ(0, creates[i].Inherit) << "attributes given, bInheritHandle clear";
    EXPECT_EQ(expected[i].LastError, creates[i].LastError);
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(creates[i].Result), &flags));
    EXPECT_FALSE(flags & HANDLE_FLAG_INHERIT);
    HANDLE event = OpenEventA(READ_CONTROL, FALSE, creates[i].Name.c_str());
    ASSERT_TRUE(event != NULL) << GetLastError();
    EXPECT_EQ(ExpectedAccessList(EVENT_ALL_ACCESS, SYNCHRONIZE), AccessList(event));
    CloseHandle(event);
  }
  // The join asked the kernel whether the copy's device exists, not the
  // owner's entry.
  EXPECT_EQ(0u, vsstest::Records("OpenEventA").size());
  EXPECT_EQ(0, library.End());
  EXPECT_EQ("0", owner.Call("end"));
}

INSTANTIATE_TEST_SUITE_P(Modes, AccessListTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) {
                           return info.param ? "Global" : "Local";
                         });

TEST_F(SecurityTest, CreatedHandlesAreInheritable) {
  ASSERT_TRUE(library.Load());
  ASSERT_EQ(0, library.Init(VSSSHARE_MODE_GLOBAL));
  std::vector<CallRecord> creates = vsstest::Records("CreateMutexA");
  for (const CallRecord &section : vsstest::Records("CreateFileMappingA")) creates.push_back(section);
  ASSERT_EQ(3u, creates.size());
  EXPECT_EQ(MutexName(true), creates[0].Name);
  EXPECT_EQ(SectionName(true), creates[1].Name);
  EXPECT_EQ(HoldersName(true), creates[2].Name);
  for (const CallRecord &create : creates) {
    SCOPED_TRACE(create.Name);
    EXPECT_EQ(1, create.Inherit) << "attributes given, bInheritHandle set";
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(create.Result), &flags));
    EXPECT_TRUE(flags & HANDLE_FLAG_INHERIT);
  }
}

// Objects had by opening (mode 2; mode 1 when the create is refused with
// ERROR_ACCESS_DENIED, as it is when another account made them: the
// create asks for full access, which only the creator has) are opened with the
// use rights alone. The record found is used as it is, not zeroed. Under Wine
// every process runs as one account, so the refusal is injected.
struct OpenCase {
  const char *Name;
  int32_t Mode;
  bool CreatesDenied;
};

class OpenedObjectsTest : public SecurityTest, public testing::WithParamInterface<OpenCase> {};

TEST_P(OpenedObjectsTest, AskOnlyForUseRightsAndShareTheRecordFound) {
  const OpenCase &c = GetParam();
  HostProcess &creator = Host("1");
  ASSERT_EQ(kStarted, creator.Call("start C"));

  ASSERT_TRUE(library.Load());
  if (c.CreatesDenied) {
    ASSERT_TRUE(vsstest::ArmFault("CreateMutexA", 1, false, ERROR_ACCESS_DENIED));
    ASSERT_TRUE(vsstest::ArmFault("CreateFileMappingA", 1, true, ERROR_ACCESS_DENIED));
  }
  ASSERT_EQ(0, library.Init(c.Mode));
  EXPECT_EQ(c.CreatesDenied ? 1 : 0, vsstest::CallCount("CreateMutexA"));
  EXPECT_EQ(c.CreatesDenied ? 2 : 0, vsstest::CallCount("CreateFileMappingA")) << "the record and its holders";

  std::vector<CallRecord> mutexOpens = vsstest::Records("OpenMutexA");
  ASSERT_EQ(1u, mutexOpens.size());
  EXPECT_EQ(Hex(kMutexUseRights), Hex(mutexOpens[0].Args[0]));
  EXPECT_EQ(MutexName(true), mutexOpens[0].Name);
  ASSERT_NE(0u, mutexOpens[0].Result);
  std::vector<CallRecord> sectionOpens = vsstest::Records("OpenFileMappingA");
  ASSERT_EQ(2u, sectionOpens.size());
  EXPECT_EQ(SectionName(true), sectionOpens[0].Name);
  EXPECT_EQ(HoldersName(true), sectionOpens[1].Name);
  for (const CallRecord &open : sectionOpens) {
    EXPECT_EQ(Hex(FILE_MAP_WRITE), Hex(open.Args[0]));
    ASSERT_NE(0u, open.Result);
  }

  char letter = 0;
  int32_t count = 0;
  EXPECT_EQ(0, library.Status(&letter, &count));
  EXPECT_EQ('C', letter);
  EXPECT_EQ(1, count);

  wchar_t path[4] = {L'x', L'x', L'x', L'x'};
  EXPECT_EQ(0, library.Start('c', path));
  EXPECT_STREQ(L"0:", path);
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ(0, vsstest::CallCount("DefineDosDeviceW"));
  std::vector<CallRecord> waits = vsstest::Records("WaitForSingleObject");
  ASSERT_EQ(1u, waits.size());
  EXPECT_EQ(mutexOpens[0].Result, waits[0].Args[0]) << "the opened mutex is the lock";
  EXPECT_EQ(0, library.End());
  EXPECT_EQ("1 C", Record(true));
  ASSERT_TRUE(library.Unload());
  EXPECT_EQ("0", creator.Call("end"));
}

const OpenCase kOpenCases[] = {
    {"OpenMode", VSSSHARE_MODE_OPEN_GLOBAL, false},
    {"CreateDeniedFallsBackToOpen", VSSSHARE_MODE_GLOBAL, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, OpenedObjectsTest, testing::ValuesIn(kOpenCases),
                         [](const testing::TestParamInfo<OpenCase> &info) { return info.param.Name; });

// Any step of making the descriptor failing: the objects are not created at
// all (rather than created without protection), and the process works alone.
class DescriptorFailureTest : public SecurityTest, public testing::WithParamInterface<const char *> {};

TEST_P(DescriptorFailureTest, LeavesBothObjectsAbsentAndTheProcessWorksAlone) {
  HostProcess &host = Host(NULL);
  ASSERT_EQ("ok", host.Call(std::string("fault ") + GetParam() + " 1 1 5"));  // ERROR_ACCESS_DENIED
  ASSERT_EQ("0", host.Call("init 1"));
  for (const char *function : {"CreateMutexA", "CreateFileMappingA", "OpenMutexA", "OpenFileMappingA"})
    EXPECT_EQ("0", host.Call(std::string("calls ") + function)) << function;
  EXPECT_EQ("absent", Record(true));
  HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, MutexName(true));
  EXPECT_TRUE(mutex == NULL);
  if (mutex != NULL) CloseHandle(mutex);
  EXPECT_EQ("0 0", host.Call("balance").substr(0, 3)) << "nothing kept open, the token included";

  ASSERT_EQ("ok", host.Call("clear-faults"));
  EXPECT_EQ(kStarted, host.Call("start C"));
  EXPECT_EQ("C 1", Status(host));
  EXPECT_EQ("0", host.Call("calls WaitForSingleObject"));
  EXPECT_EQ("0", host.Call("end"));
  EXPECT_EQ("- 0", Status(host));
}

INSTANTIATE_TEST_SUITE_P(Steps, DescriptorFailureTest,
                         testing::Values("OpenProcessToken", "GetTokenInformation", "CopySid", "InitializeSid",
                                         "InitializeAcl", "AddAccessAllowedAce", "InitializeSecurityDescriptor",
                                         "SetSecurityDescriptorDacl"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// The mutex lost on its own (its create fails, or only its descriptor cannot
// be made): the process still shares the record, without locking.
struct FaultCase {
  const char *Name;
  const char *Command;  // the host's "fault" command
};

std::string FaultCaseName(const testing::TestParamInfo<FaultCase> &info) { return info.param.Name; }

class RecordWithoutMutexTest : public SecurityTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(RecordWithoutMutexTest, StillSharesTheRecord) {
  HostProcess &owner = Host("1");
  ASSERT_EQ(kStarted, owner.Call("start C"));
  HostProcess &host = Host(NULL);
  ASSERT_EQ("ok", host.Call(GetParam().Command));
  ASSERT_EQ("0", host.Call("init 1"));
  EXPECT_EQ("1", host.Call("calls CreateFileMappingA"));

  EXPECT_EQ("C 1", Status(host));
  EXPECT_EQ(kStarted, host.Call("start C"));
  EXPECT_EQ("2 C", Record(true));
  EXPECT_EQ("0", host.Call("calls DefineDosDeviceW"));
  EXPECT_EQ("0", host.Call("calls WaitForSingleObject")) << "no mutex to wait on";
  EXPECT_EQ("-5", owner.Call("end"));
  EXPECT_EQ("0", host.Call("end"));
  EXPECT_EQ("1 C", Record(true));
  EXPECT_EQ("0", owner.Call("end"));
  EXPECT_EQ("0 -", Record(true));
}

// Error 8 is ERROR_NOT_ENOUGH_MEMORY, 5 ERROR_ACCESS_DENIED; the first call of
// a descriptor step is the mutex's.
const FaultCase kMutexLost[] = {
    {"CreateMutexFails", "fault CreateMutexA 1 0 8"},
    {"MutexAccessListFails", "fault InitializeAcl 1 0 5"},
    {"MutexTokenFails", "fault OpenProcessToken 1 0 5"},
};

INSTANTIATE_TEST_SUITE_P(Faults, RecordWithoutMutexTest, testing::ValuesIn(kMutexLost), FaultCaseName);

// The record lost on its own (the section cannot be had or mapped): the
// process keeps its mutex but works without a record, with a copy of its own,
// exposed in its own logon session's namespace. A section handle whose map
// failed is closed.
class MutexWithoutRecordTest : public SecurityTest, public testing::WithParamInterface<FaultCase> {};

TEST_P(MutexWithoutRecordTest, WorksWithoutTheRecordAndClosesTheSection) {
  HostProcess &owner = HostIn("1");
  HostProcess &host = HostIn("2", NULL);
  ASSERT_EQ(kStarted, owner.Call("start C"));
  ASSERT_EQ("ok", host.Call(GetParam().Command));
  ASSERT_EQ("0", host.Call("init 1"));
  EXPECT_EQ("1 0", host.Call("balance").substr(0, 3)) << "the mutex alone is held";

  EXPECT_EQ("- 0", Status(host));
  EXPECT_EQ(kStarted, host.Call("start C"));
  EXPECT_EQ("1", host.Call("calls WaitForSingleObject")) << "the mutex is still the lock";
  EXPECT_EQ("C 1", Status(host));
  EXPECT_EQ("1 C", Record(true)) << "not counted in";
  EXPECT_EQ(2, Counters().SnapshotsMade);
  EXPECT_EQ(kSecondCopy, DeviceIn("2"));
  EXPECT_EQ("0", host.Call("end"));
  EXPECT_EQ("", DeviceIn("2"));
  EXPECT_EQ(kFirstCopy, DeviceIn("1"));
  EXPECT_EQ("0", owner.Call("end"));
}

const FaultCase kRecordLost[] = {
    {"MapFails", "fault MapViewOfFile 1 0 8"},
    {"CreateSectionFails", "fault CreateFileMappingA 1 0 8"},
};

INSTANTIATE_TEST_SUITE_P(Faults, MutexWithoutRecordTest, testing::ValuesIn(kRecordLost), FaultCaseName);

}  // namespace
}  // namespace sharing
