#include "logon_sessions.h"

#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace vsstest {
namespace {

int Session;

std::wstring LocalName(int session, LPCWSTR name) {
  return std::wstring(1, static_cast<wchar_t>(L'0' + session)) + name;
}

// The first target of `name`, empty when it is not defined.
std::wstring FirstTarget(QueryFunction query, const std::wstring &name) {
  wchar_t targets[MAX_PATH + 2];
  if (query(name.c_str(), targets, MAX_PATH + 2) == 0) return std::wstring();
  return targets;
}

bool IsUserSession(int session) { return session >= 1 && session <= 9; }

}  // namespace

int EmulatedSession() { return Session; }

void ReadEmulatedSession() {
  // The process's own environment block: a host may set it for itself.
  char value[16];
  Session = 0;
  DWORD length = GetEnvironmentVariableA(kLogonSessionVariable, value, sizeof value);
  if (length == 0 || length >= sizeof value) return;
  if (strcmp(value, "system") == 0) Session = kSystemSession;
  if (value[0] >= '1' && value[0] <= '9' && value[1] == 0) Session = value[0] - '0';
}

BOOL SessionDefine(DefineFunction define, QueryFunction query, DWORD flags, LPCWSTR name, LPCWSTR target) {
  if (!IsUserSession(Session) || name == NULL) return define(flags, name, target);
  std::wstring local = LocalName(Session, name);
  std::wstring own = FirstTarget(query, local);
  if ((flags & DDD_REMOVE_DEFINITION) != 0) {
    // Only the session's own definitions are this process's to remove.
    bool exact = (flags & DDD_EXACT_MATCH_ON_REMOVE) != 0;
    if (own.empty() || (exact && (target == NULL || own != target))) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
    return define(flags, local.c_str(), target);
  }
  if (!own.empty() || !FirstTarget(query, name).empty()) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return FALSE;
  }
  return define(flags, local.c_str(), target);
}

DWORD SessionQuery(QueryFunction query, LPCWSTR name, LPWSTR targets, DWORD chars) {
  if (IsUserSession(Session) && name != NULL) {
    std::wstring local = LocalName(Session, name);
    DWORD length = query(local.c_str(), targets, chars);
    if (length != 0 || GetLastError() != ERROR_FILE_NOT_FOUND) return length;
  }
  return query(name, targets, chars);
}

LUID EmulatedLogonId(int session) {
  LUID id = {session == kSystemSession ? 0x3E7u : 0x7000u + static_cast<DWORD>(session), 0};
  return id;
}

void SessionToken(TOKEN_INFORMATION_CLASS type, void *buffer, DWORD bytes) {
  if (Session == 0 || buffer == NULL) return;
  if (type == TokenStatistics && bytes >= sizeof(TOKEN_STATISTICS)) {
    static_cast<TOKEN_STATISTICS *>(buffer)->AuthenticationId = EmulatedLogonId(Session);
  } else if (type == TokenUser && Session == kSystemSession && bytes >= sizeof(TOKEN_USER) + 12) {
    // S-1-5-18 right after the structure that points to it.
    BYTE *sid = static_cast<BYTE *>(buffer) + sizeof(TOKEN_USER);
    static const BYTE kLocalSystem[12] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
    memcpy(sid, kLocalSystem, sizeof kLocalSystem);
    TOKEN_USER *user = static_cast<TOKEN_USER *>(buffer);
    user->User.Sid = sid;
    user->User.Attributes = 0;
  }
}

std::wstring SessionExposureDevice(int session) {
  if (!IsUserSession(session)) return FirstTarget(QueryDosDeviceW, L"0:");
  return FirstTarget(QueryDosDeviceW, LocalName(session, L"0:"));
}

std::wstring ExposureDeviceAsSeenBy(int session) {
  std::wstring own = IsUserSession(session) ? SessionExposureDevice(session) : std::wstring();
  return own.empty() ? FirstTarget(QueryDosDeviceW, L"0:") : own;
}

void ClearSessionDevices() {
  for (int session = 0; session <= 9; ++session) {
    for (const wchar_t *name : {L"0:", L"VSS0:"}) {
      std::wstring local = session == 0 ? std::wstring(name) : LocalName(session, name);
      for (int i = 0; i < 16 && !FirstTarget(QueryDosDeviceW, local).empty(); ++i)
        DefineDosDeviceW(DDD_REMOVE_DEFINITION, local.c_str(), NULL);
    }
  }
}

}  // namespace vsstest
