// Windows XP's DOS device namespaces, emulated for the shipped library.
//
// On XP every logon session has a namespace of its own for DOS device names;
// processes running as LocalSystem have none and define in the global one. A
// look-up searches the caller's logon session first, then the global names.
// Wine has one namespace for all its processes, so a host is given a logon
// session from its environment:
//
//   VSSTEST_LOGON_SESSION=<n>     a user's logon session n (1 to 9)
//   VSSTEST_LOGON_SESSION=system  a LocalSystem process (a service)
//
// and the seam's DefineDosDeviceW, QueryDosDeviceW and GetTokenInformation
// follow XP's rules for the library's calls. A name has a list of mappings,
// the current one first (device_stacks.h); a session's own names live in
// Wine's single namespace under the session's digit before the name, the
// global names are Wine's real ones, and Wine's name always shows the
// current mapping of its list.
//   - A LocalSystem process that defines a name that exists pushes a new
//     mapping over it. A process not running as LocalSystem cannot define a
//     name that exists in its session (ERROR_ALREADY_EXISTS).
//   - A user's process may define a name that only the global names have:
//     the definition goes in its session's names and overrides the global
//     one for that session (the documented rule). With
//     VSSTEST_COVER_GLOBAL=0 in its environment it is refused instead
//     (ERROR_ALREADY_EXISTS), as a system that does not let a session's
//     name cover a global one would.
//   - QueryDosDeviceW gives every mapping, the current one first, as a list
//     of strings that ends in an empty one: a user's own session's mappings
//     when it has the name, otherwise the global ones. A buffer too small for
//     all of them fails with ERROR_INSUFFICIENT_BUFFER and holds nothing.
//   - A removal with DDD_EXACT_MATCH_ON_REMOVE takes out exactly the mapping
//     with that target, wherever it is in the list; one with a target but
//     without the flag the first that begins with it; one without a target
//     the current one. The mapping below comes back. A user process removes
//     only in its own session: a name it resolves to the global mappings is
//     not its to remove (ERROR_ACCESS_DENIED).
// Without the variable nothing changes, unless the process asks for
// LocalSystem's rules for its definitions and removals alone
// (platform_faults.h, EmulateDeviceStacking).
#ifndef VSSSHARE_TEST_LOGON_SESSIONS_H
#define VSSSHARE_TEST_LOGON_SESSIONS_H

#include <windows.h>

#include <string>
#include <vector>

namespace vsstest {

const char kLogonSessionVariable[] = "VSSTEST_LOGON_SESSION";
const int kSystemSession = -1;  // LocalSystem: the global namespace
const char kCoverGlobalVariable[] = "VSSTEST_COVER_GLOBAL";
// A user's session's definition may cover a global name (the variable is not "0").
bool CoversGlobalNames();

// The emulated session of this process, read from its environment when the
// hooks are put in place: 0 for none, kSystemSession, or 1 to 9.
int EmulatedSession();
void ReadEmulatedSession();

// DefineDosDeviceW and QueryDosDeviceW as a process of `session` sees them
// (kSystemSession: LocalSystem; 0: Wine's own, unchanged).
BOOL SessionDefine(int session, DWORD flags, LPCWSTR name, LPCWSTR target);
DWORD SessionQuery(int session, LPCWSTR name, LPWSTR targets, DWORD chars);
// Makes a successful TokenUser or TokenStatistics answer the emulated one's.
void SessionToken(TOKEN_INFORMATION_CLASS type, void *buffer, DWORD bytes);

// What "0:" names for a process of `session` (0: as Wine's one namespace
// has it), or only in that session's own namespace; empty when undefined.
std::wstring ExposureDeviceAsSeenBy(int session);
std::wstring SessionExposureDevice(int session);
// Every mapping of "0:" in `session`'s own namespace (0 or kSystemSession:
// the global one), the current one first.
std::vector<std::wstring> ExposureMappingsIn(int session);
// Defines "0:" to `target` as an operator's tool in `session` would (an
// administrator's, another service's): LocalSystem's (0 or kSystemSession)
// pushes it over whatever the global "0:" has, a user's defines it only
// where "0:" is free. 0, or the Win32 error of the refused definition.
DWORD PushExposureMapping(int session, const std::wstring &target);
// Takes out exactly that operator's mapping again, by the same rules.
DWORD RemoveExposureMapping(int session, const std::wstring &target);
// Removes "0:" and the library's old mark beside it from Wine's one
// namespace and every emulated session's, with every earlier mapping.
void ClearSessionDevices();

// The logon session id the token of an emulated process reports.
LUID EmulatedLogonId(int session);

}  // namespace vsstest

#endif
