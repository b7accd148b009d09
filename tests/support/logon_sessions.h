// Windows XP's DOS device namespaces, emulated for the shipped library.
//
// On XP every logon session has a namespace of its own for DOS device names;
// processes running as LocalSystem have none and define in the global one. A
// look-up searches the caller's logon session first, then the global names,
// and a process not running as LocalSystem cannot define a name that already
// exists in either. Wine has one namespace for all its processes, so a host
// is given a logon session from its environment:
//
//   VSSTEST_LOGON_SESSION=<n>     a user's logon session n (1 to 9)
//   VSSTEST_LOGON_SESSION=system  a LocalSystem process (a service)
//
// and the seam's DefineDosDeviceW, QueryDosDeviceW and GetTokenInformation
// follow the rules above for the library's calls: a session's own names live
// in Wine's single namespace under names of their own (the session's digit
// before the name: Wine 8 overruns a buffer of its own on DOS device names
// longer than six characters, so no longer prefix fits the library's
// names); the global names are Wine's real ones. Without the variable
// nothing changes.
#ifndef VSSSHARE_TEST_LOGON_SESSIONS_H
#define VSSSHARE_TEST_LOGON_SESSIONS_H

#include <windows.h>

#include <string>

namespace vsstest {

const char kLogonSessionVariable[] = "VSSTEST_LOGON_SESSION";
const int kSystemSession = -1;  // LocalSystem: the global namespace

// The emulated session of this process, read from its environment when the
// hooks are put in place: 0 for none, kSystemSession, or 1 to 9.
int EmulatedSession();
void ReadEmulatedSession();

// The library's calls, as the emulated session sees them. `define` and
// `query` are the real functions.
typedef BOOL(WINAPI *DefineFunction)(DWORD, LPCWSTR, LPCWSTR);
typedef DWORD(WINAPI *QueryFunction)(LPCWSTR, LPWSTR, DWORD);
BOOL SessionDefine(DefineFunction define, QueryFunction query, DWORD flags, LPCWSTR name, LPCWSTR target);
DWORD SessionQuery(QueryFunction query, LPCWSTR name, LPWSTR targets, DWORD chars);
// Makes a successful TokenUser or TokenStatistics answer the emulated one's.
void SessionToken(TOKEN_INFORMATION_CLASS type, void *buffer, DWORD bytes);

// What "0:" names for a process of `session` (0: as Wine's one namespace
// has it), or only in that session's own namespace; empty when undefined.
std::wstring ExposureDeviceAsSeenBy(int session);
std::wstring SessionExposureDevice(int session);
// Removes "0:" and the library's mark beside it from Wine's one namespace
// and every emulated session's.
void ClearSessionDevices();

// The logon session id the token of an emulated process reports.
LUID EmulatedLogonId(int session);

}  // namespace vsstest

#endif
