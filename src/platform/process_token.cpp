// What the process's own token says about it: the account it runs as, and
// the DOS device namespace its definitions of "0:" land in.
#include "platform.h"

namespace {

// One query of the process's token. False when the token cannot be opened
// or the information does not fit.
bool QueryOwnToken(TOKEN_INFORMATION_CLASS type, void *buffer, DWORD bytes) {
  HANDLE token = NULL;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD needed = 0;
  BOOL ok = GetTokenInformation(token, type, buffer, bytes, &needed);
  CloseHandle(token);
  return ok != FALSE;
}

// S-1-5-18, read from the structure itself: the check needs no call.
bool IsLocalSystem(const SID *sid) {
  static const SID_IDENTIFIER_AUTHORITY kNtAuthority = {SECURITY_NT_AUTHORITY};
  if (sid->Revision != SID_REVISION || sid->SubAuthorityCount != 1) return false;
  for (int i = 0; i < 6; ++i)
    if (sid->IdentifierAuthority.Value[i] != kNtAuthority.Value[i]) return false;
  return sid->SubAuthority[0] == SECURITY_LOCAL_SYSTEM_RID;
}

}  // namespace

bool ReadTokenUser(TokenUserBuffer *out) {
  return QueryOwnToken(TokenUser, out->Bytes, sizeof out->Bytes);
}

// Processes running as LocalSystem define in the global namespace; every
// other process in its logon session's own, which the token's
// authentication id names.
DosNamespace CallerDosNamespace() {
  DosNamespace unknown = {0, 0};
  TokenUserBuffer user;
  if (!ReadTokenUser(&user)) return unknown;
  if (IsLocalSystem(static_cast<const SID *>(user.User()->User.Sid))) {
    DosNamespace global = {kGlobalNamespace, 0};
    return global;
  }
  TOKEN_STATISTICS statistics;
  if (!QueryOwnToken(TokenStatistics, &statistics, sizeof statistics)) return unknown;
  DosNamespace local = {statistics.AuthenticationId.LowPart,
                        static_cast<uint32_t>(statistics.AuthenticationId.HighPart)};
  return local;
}
