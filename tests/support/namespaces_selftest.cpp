// The seam's XP namespaces themselves (logon_sessions.h, device_stacks.h):
// what a process of each emulated session may define, remove and see under
// "0:", and that Wine's own names always show the current mappings. The
// rules are driven here as the hooks drive them for a host's library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logon_sessions.h"
#include "test_helpers.h"

using namespace vsstest;

namespace {

const wchar_t kA[] = L"\\Device\\HarddiskVolumeShadowCopy71";
const wchar_t kB[] = L"\\Device\\HarddiskVolumeShadowCopy72";
const wchar_t kC[] = L"\\Device\\SomethingElse";
const DWORD kRaw = DDD_RAW_TARGET_PATH;
const DWORD kExact = DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH;
const int kSystem = kSystemSession;

typedef std::vector<std::wstring> List;

// 0, or the error of the refused call.
DWORD Define(int session, DWORD flags, const wchar_t *target) {
  return SessionDefine(session, flags, L"0:", target) ? 0 : GetLastError();
}

// QueryDosDeviceW's list as a process of `session` gets it.
List Seen(int session) {
  wchar_t targets[2048];
  List list;
  DWORD length = SessionQuery(session, L"0:", targets, 2048);
  if (length == 0) return list;
  EXPECT_EQ(0, targets[length - 1]);
  EXPECT_EQ(0, targets[length - 2]);
  for (const wchar_t *target = targets; *target != 0; target += wcslen(target) + 1) list.push_back(target);
  return list;
}

class Namespaces : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(RemoveStrayExposureDevice()); }
  void TearDown() override { EXPECT_TRUE(RemoveStrayExposureDevice()); }
};

TEST_F(Namespaces, LocalSystemPushesOverAndEveryMappingIsListed) {
  ASSERT_EQ(0u, Define(kSystem, kRaw, kA));
  ASSERT_EQ(0u, Define(kSystem, kRaw, kB));
  EXPECT_EQ(List({kB, kA}), Seen(kSystem));
  EXPECT_EQ(List({kB, kA}), ExposureMappingsIn(kSystem));
  EXPECT_EQ(kB, QueryExposureDevice()) << "Wine's name shows the current mapping";
  EXPECT_EQ(List({kB, kA}), Seen(3)) << "a session without the name sees every global mapping";

  // Exactly the one named goes, wherever it is; the one below comes back.
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), Define(kSystem, kExact, kC));
  ASSERT_EQ(0u, Define(kSystem, kRaw, kC));
  ASSERT_EQ(0u, Define(kSystem, kExact, kB));
  EXPECT_EQ(List({kC, kA}), Seen(kSystem));
  EXPECT_EQ(kC, QueryExposureDevice());
  ASSERT_EQ(0u, Define(kSystem, kExact, kC));
  EXPECT_EQ(List({kA}), Seen(kSystem));
  EXPECT_EQ(kA, QueryExposureDevice());

  // Without a target the current one is popped; with one but not exact,
  // the first that begins with it.
  ASSERT_EQ(0u, Define(kSystem, kRaw, kB));
  ASSERT_EQ(0u, Define(kSystem, DDD_REMOVE_DEFINITION | kRaw, L"\\Device\\HarddiskVolumeShadowCopy7"));
  EXPECT_EQ(List({kA}), Seen(kSystem));
  ASSERT_EQ(0u, Define(kSystem, DDD_REMOVE_DEFINITION, NULL));
  EXPECT_EQ(List(), Seen(kSystem));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
  EXPECT_EQ(L"", QueryExposureDevice());
}

TEST_F(Namespaces, TooSmallABufferFailsAndHoldsNothing) {
  ASSERT_EQ(0u, Define(kSystem, kRaw, kA));
  ASSERT_EQ(0u, Define(kSystem, kRaw, kB));
  const DWORD whole = static_cast<DWORD>(wcslen(kA) + wcslen(kB) + 3);
  std::vector<wchar_t> buffer(whole, L'x');
  EXPECT_EQ(0u, SessionQuery(kSystem, L"0:", &buffer[0], whole - 1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
  EXPECT_EQ(std::vector<wchar_t>(whole, L'x'), buffer);
  EXPECT_EQ(whole, SessionQuery(kSystem, L"0:", &buffer[0], whole));
}

TEST_F(Namespaces, AUserDefinesOnlyWhereFreeAndRemovesOnlyItsOwn) {
  // Its own session's mapping comes first, and alone.
  ASSERT_EQ(0u, Define(1, kRaw, kA));
  EXPECT_EQ(List({kA}), Seen(1));
  EXPECT_EQ(List(), Seen(2));
  EXPECT_EQ(kA, SessionExposureDevice(1));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), Define(1, kRaw, kB));
  ASSERT_EQ(0u, Define(kSystem, kRaw, kB));
  ASSERT_EQ(0u, Define(kSystem, kRaw, kC));
  EXPECT_EQ(List({kA}), Seen(1));
  EXPECT_EQ(List({kC, kB}), Seen(2));

  // A global mapping is not a user's to remove, whichever it names.
  for (const wchar_t *target : {kB, kC, static_cast<const wchar_t *>(NULL)})
    EXPECT_EQ(static_cast<DWORD>(ERROR_ACCESS_DENIED), Define(2, target != NULL ? kExact : DDD_REMOVE_DEFINITION, target));
  EXPECT_EQ(List({kC, kB}), ExposureMappingsIn(kSystem));
  // Its own mapping is; one it does not have is not found, even where a
  // global one has that target.
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), Define(1, kExact, kB));
  ASSERT_EQ(0u, Define(1, kExact, kA));
  EXPECT_EQ(List({kC, kB}), Seen(1));
  EXPECT_EQ(L"", SessionExposureDevice(1));
}

// A session's own name overrides a global one: a user's definition of a
// name that only the global names have goes in its session and covers it
// there, and its removal brings the global one back. Where the system is
// asked to refuse that, the definition fails and nothing changes.
TEST_F(Namespaces, AUsersDefinitionCoversAGlobalNameUnlessRefused) {
  ASSERT_EQ(0u, Define(kSystem, kRaw, kB));
  ASSERT_EQ(0u, Define(2, kRaw, kA));
  EXPECT_EQ(List({kA}), Seen(2));
  EXPECT_EQ(List({kB}), Seen(1));
  EXPECT_EQ(List({kB}), ExposureMappingsIn(kSystem));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), Define(2, kRaw, kC)) << "its own session has it";
  ASSERT_EQ(0u, Define(2, kExact, kA));
  EXPECT_EQ(List({kB}), Seen(2));

  SetEnvironmentVariableA(kCoverGlobalVariable, "0");
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), Define(2, kRaw, kA));
  SetEnvironmentVariableA(kCoverGlobalVariable, NULL);
  EXPECT_EQ(List({kB}), Seen(2));
  EXPECT_EQ(List(), ExposureMappingsIn(2));
}

// An operator's tool follows its own session's rules.
TEST_F(Namespaces, AnOperatorPushesAsItsSessionMay) {
  ASSERT_EQ(0u, PushExposureMapping(2, kA));
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), PushExposureMapping(2, kB));
  ASSERT_EQ(0u, PushExposureMapping(kSystem, kB));
  ASSERT_EQ(0u, PushExposureMapping(kSystem, kC));
  EXPECT_EQ(List({kA}), ExposureMappingsIn(2));
  EXPECT_EQ(List({kC, kB}), ExposureMappingsIn(kSystem));
  EXPECT_EQ(kA, ExposureDeviceAsSeenBy(2));
  EXPECT_EQ(kC, ExposureDeviceAsSeenBy(3));
}

// A process the seam does not emulate (a test's own clean-up) changes
// Wine's names directly: the list starts again from what Wine has.
TEST_F(Namespaces, WhatWineHasIsTheCurrentMapping) {
  ASSERT_EQ(0u, Define(kSystem, kRaw, kA));
  ASSERT_EQ(0u, Define(kSystem, kRaw, kB));
  ASSERT_TRUE(DefineDosDeviceW(DDD_REMOVE_DEFINITION, L"0:", NULL));
  EXPECT_EQ(List(), Seen(kSystem));
  ASSERT_TRUE(DefineDosDeviceW(kRaw, L"0:", kC));
  EXPECT_EQ(List({kC}), Seen(kSystem));
  ASSERT_EQ(0u, Define(kSystem, kRaw, kA));
  EXPECT_EQ(List({kA, kC}), Seen(kSystem));
  ASSERT_EQ(0u, Define(kSystem, kExact, kA));
  EXPECT_EQ(kC, QueryExposureDevice());
}

}  // namespace
