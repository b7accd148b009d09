#include "logon_sessions.h"

#include "device_stacks.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace vsstest {
namespace {

// Zero until ReadEmulatedSession has run, which leaves token data untouched.
int Session;

// The first target of `name` in Wine's one namespace, empty when it is not defined.
std::wstring FirstTarget(const std::wstring &name) {
  wchar_t targets[1024 + 2];
  if (QueryDosDeviceW(name.c_str(), targets, 1024 + 2) == 0) return std::wstring();
  // The buffer holds several null-terminated strings, and the conversion stops at the first null,
  // so just the current target is returned.
  return targets;
}

bool IsUserSession(int session) { return session >= 1 && session <= 9; }

// Sets the last error on success too, so a GetLastError after a successful call reads 0 and not an
// older error.
BOOL Answer(DWORD error) {
  SetLastError(error);
  return error == 0;
}

// The mappings a process of `session` resolves `name` to.
std::vector<std::wstring> SeenBy(int session, LPCWSTR name) {
  std::vector<std::wstring> own;
  if (IsUserSession(session)) own = StackOf(session, name);
  // A session's own list hides the global one entirely; the two are not merged. With A in session
  // 1 and C, B globally, session 1 sees A alone.
  return own.empty() ? StackOf(kGlobalNames, name) : own;
}

}  // namespace

int EmulatedSession() { return Session; }

void ReadEmulatedSession() {
  // The process's own environment block: a host may set it for itself.
  char value[16];
  // Reset first, so that reading again after the variable is gone gives 0.
  Session = 0;
  DWORD length = GetEnvironmentVariableA(kLogonSessionVariable, value, sizeof value);
  // For a value that does not fit, the call returns the size needed and the buffer is not usable.
  // Such a value counts as none, as do "0" and "12" below.
  if (length == 0 || length >= sizeof value) return;
  if (strcmp(value, "system") == 0) Session = kSystemSession;
  if (value[0] >= '1' && value[0] <= '9' && value[1] == 0) Session = value[0] - '0';
}

bool CoversGlobalNames() {
  char value[4] = "";
  DWORD length = GetEnvironmentVariableA(kCoverGlobalVariable, value, sizeof value);
  return !(length == 1 && value[0] == '0');
}

BOOL SessionDefine(int session, DWORD flags, LPCWSTR name, LPCWSTR target) {
  if (session == 0 || name == NULL) return DefineDosDeviceW(flags, name, target);
  bool remove = (flags & DDD_REMOVE_DEFINITION) != 0;
  bool exact = (flags & DDD_EXACT_MATCH_ON_REMOVE) != 0;
  if (!IsUserSession(session))
    return Answer(remove ? RemoveFromStack(kGlobalNames, name, target, exact)
                         : PushOnStack(kGlobalNames, flags, name, target));
  // What the process sees and what it changes, in one step.
  StacksLocked lock;
  bool own = !StackOf(session, name).empty();
  bool global = !StackOf(kGlobalNames, name).empty();
  if (remove) {
    if (own) return Answer(RemoveFromStack(session, name, target, exact));
    // The name resolves to the global link, which the user's process opens
    // for deletion and is refused: only LocalSystem (and the system's own
    // components) may change the global names.
    return Answer(global ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
  }
  // The documented rule is that a logon session's own name overrides a
  // global one: a user's definition goes in its own session's names. XP
  // may refuse it all the same; a test asks for that with
  // VSSTEST_COVER_GLOBAL=0, so that the library is right either way.
  if (own || (global && !CoversGlobalNames())) return Answer(ERROR_ALREADY_EXISTS);
  return Answer(PushOnStack(session, flags, name, target));
}

DWORD SessionQuery(int session, LPCWSTR name, LPWSTR targets, DWORD chars) {
  if (session == 0 || name == NULL) return QueryDosDeviceW(name, targets, chars);
  std::vector<std::wstring> mappings = SeenBy(session, name);
  if (mappings.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // Starts at 1 for the empty string that ends the list. Two targets of 34 characters need 1 + 35
  // + 35 = 71.
  DWORD needed = 1;
  for (const std::wstring &mapping : mappings) needed += static_cast<DWORD>(mapping.size()) + 1;
  // The kernel copies the list whole or not at all.
  if (targets == NULL || chars < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  DWORD n = 0;
  for (const std::wstring &mapping : mappings) {
    memcpy(targets + n, mapping.c_str(), (mapping.size() + 1) * sizeof(wchar_t));
    n += static_cast<DWORD>(mapping.size()) + 1;
  }
  targets[n++] = 0;
  SetLastError(0);
  // The length includes the closing null, so it equals `needed`, 71 in the example above.
  return n;
}

LUID EmulatedLogonId(int session) {
  // LocalSystem's logon id is the fixed 0x3E7; user session 3 gets 0x7003, so each session from 1
  // to 9 has a different id.
  LUID id = {session == kSystemSession ? 0x3E7u : 0x7000u + static_cast<DWORD>(session), 0};
  return id;
}

void SessionToken(TOKEN_INFORMATION_CLASS type, void *buffer, DWORD bytes) {
  // Changes an answer already in the buffer. One too small for the structure is left as it is, and
  // so is TokenUser for a user's session.
  if (Session == 0 || buffer == NULL) return;
  if (type == TokenStatistics && bytes >= sizeof(TOKEN_STATISTICS)) {
    static_cast<TOKEN_STATISTICS *>(buffer)->AuthenticationId = EmulatedLogonId(Session);
  } else if (type == TokenUser && Session == kSystemSession && bytes >= sizeof(TOKEN_USER) + 12) {
    // S-1-5-18 right after the structure that points to it.
    BYTE *sid = static_cast<BYTE *>(buffer) + sizeof(TOKEN_USER);
    static const BYTE kLocalSystem[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    // The SID is placed in the caller's own buffer, so the pointer set below stays valid as long
    // as that buffer does.
    memcpy(sid, kLocalSystem, sizeof kLocalSystem);
    TOKEN_USER *user = static_cast<TOKEN_USER *>(buffer);
    user->User.Sid = sid;
    user->User.Attributes = 0;
  }
}

std::wstring SessionExposureDevice(int session) {
  return FirstTarget(WineName(IsUserSession(session) ? session : kGlobalNames, L"0:"));
}

std::wstring ExposureDeviceAsSeenBy(int session) {
  // The same precedence as SeenBy, but read from Wine's names directly and not from the lists.
  std::wstring own = IsUserSession(session) ? SessionExposureDevice(session) : std::wstring();
  return own.empty() ? FirstTarget(L"0:") : own;
}

std::vector<std::wstring> ExposureMappingsIn(int session) {
  return StackOf(IsUserSession(session) ? session : kGlobalNames, L"0:");
}

DWORD PushExposureMapping(int session, const std::wstring &target) {
  // Session 0 becomes LocalSystem here, because SessionDefine would hand 0 straight to the
  // platform and bypass the mapping lists.
  int as = IsUserSession(session) ? session : kSystemSession;
  return SessionDefine(as, DDD_RAW_TARGET_PATH, L"0:", target.c_str()) ? 0 : GetLastError();
}

DWORD RemoveExposureMapping(int session, const std::wstring &target) {
  int as = IsUserSession(session) ? session : kSystemSession;
  const DWORD exact = DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE | DDD_RAW_TARGET_PATH;
  return SessionDefine(as, exact, L"0:", target.c_str()) ? 0 : GetLastError();
}

void ClearSessionDevices() {
  ClearStacks();
  for (int space = kGlobalNames; space <= 9; ++space) {
    for (const wchar_t *name : {L"0:", L"VSS0:"}) {
      std::wstring wine = WineName(space, name);
      // One name can have several definitions and each call removes one, so this repeats until
      // none is left. The limit of 16 ends the loop even if a removal has no effect.
      for (int i = 0; i < 16 && !FirstTarget(wine).empty(); ++i)
        DefineDosDeviceW(DDD_REMOVE_DEFINITION, wine.c_str(), NULL);
    }
  }
}

}  // namespace vsstest
