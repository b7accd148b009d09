// Windows' stacks of mappings under one DOS device name, kept for Wine.
//
// Windows keeps every mapping of a DOS device name, the current one first:
// a definition over a name that exists pushes a new mapping over it, a
// removal takes one out of the list (the current one, or the one with a
// given target, wherever it is), and the one below comes back. Wine keeps
// one mapping per name and refuses a second. So the seam keeps the lists
// itself, in a named section that every process of the prefix shares as it
// shares the names themselves, for Wine's one namespace and for each
// emulated logon session's names in it (logon_sessions.h), and keeps Wine's
// real name defined to the current mapping of its list. Whatever reads
// Wine's names directly sees the current mappings.
//
// A name defined or removed in Wine's namespace by a process the seam does
// not emulate (a test's own clean-up, say) replaces what the list knew: its
// earlier mappings are forgotten, since Wine has no way to say they were
// taken out, and the list goes on from what Wine has.
//
// These are the storage alone; who may push, remove or see which mappings
// is the namespace rules' business (logon_sessions.cpp).
#ifndef VSSSHARE_TEST_DEVICE_STACKS_H
#define VSSSHARE_TEST_DEVICE_STACKS_H

#include <windows.h>

#include <string>
#include <vector>

namespace vsstest {

// Wine's own namespace, which stands for XP's global one; 1 to 9 are the
// emulated logon sessions'.
const int kGlobalNames = 0;

// The name a namespace's `name` has in Wine's one namespace: the session's
// digit before it (Wine 8 overruns a buffer of its own on DOS device names
// longer than six characters, so no longer prefix fits the library's names).
std::wstring WineName(int space, LPCWSTR name);

// Holds every list still while a rule looks at several and then changes
// one. Taken again by the same thread, it is held once more.
class StacksLocked {
 public:
  StacksLocked();
  ~StacksLocked();
  StacksLocked(const StacksLocked &) = delete;
  StacksLocked &operator=(const StacksLocked &) = delete;
};

// Every mapping of `name` in `space`, the current one first; empty when it
// is not defined.
std::vector<std::wstring> StackOf(int space, LPCWSTR name);
// Pushes a mapping over whatever `name` has (`flags` as DefineDosDeviceW's,
// DDD_RAW_TARGET_PATH or not). 0, or the Win32 error of Wine's definition;
// nothing changes then.
DWORD PushOnStack(int space, DWORD flags, LPCWSTR name, LPCWSTR target);
// Removes one mapping: with `target` null or empty the current one;
// otherwise the first, current one first, that is `target` (`exact`) or
// begins with it. 0, or ERROR_FILE_NOT_FOUND when there is none such.
DWORD RemoveFromStack(int space, LPCWSTR name, LPCWSTR target, bool exact);
// Forgets every list's earlier mappings; Wine's names are left as they are.
void ClearStacks();

}  // namespace vsstest

#endif
