/*
 * Counts an armed process's write faults on chosen pages and ends it at the chosen one.
 * DieAtSharedWrite fills the shared TrapState from the recorded MapViewOfFile calls, registers
 * OnException and makes the pages read-only. From then on each trapped write enters OnException
 * twice: as an access violation, which counts it and opens the page, and as a single step, which
 * closes it again.
 */
#include "write_trap.h"

#include <vector>

#include "platform_faults.h"

namespace vsstest {
namespace {

const DWORD kTrapFlag = 0x100;  // EFLAGS.TF: one instruction, then EXCEPTION_SINGLE_STEP
const UINT_PTR kPage = 4096;

struct TrapState {
  std::vector<UINT_PTR> Pages;
  volatile LONG Remaining;
  UINT_PTR Reopened;  // a page let through for the instruction being stepped, 0 for none
  PVOID Handler;
};

TrapState &Trap() {
  static TrapState *state = new TrapState();
  return *state;
}

// The subtraction is unsigned, so an address below the page wraps to a huge value and one
// comparison checks both ends: offset 4095 matches, 4096 does not.
UINT_PTR TrappedPage(UINT_PTR address) {
  for (UINT_PTR page : Trap().Pages)
    if (address - page < kPage) return page;
  return 0;
}

LONG CALLBACK OnException(EXCEPTION_POINTERS *info) {
  TrapState &trap = Trap();
  const EXCEPTION_RECORD *record = info->ExceptionRecord;
  DWORD old = 0;
  if (record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record->NumberParameters >= 2 &&
      record->ExceptionInformation[0] == 1) {
    UINT_PTR page = TrappedPage(record->ExceptionInformation[1]);
    if (page == 0) return EXCEPTION_CONTINUE_SEARCH;
    // Counted before the page opens, so the fatal write never reaches memory: with nth 1, the
    // first fault takes Remaining to 0.
    if (InterlockedDecrement(&trap.Remaining) == 0) TerminateProcess(GetCurrentProcess(), 9);
    VirtualProtect(reinterpret_cast<void *>(page), kPage, PAGE_READWRITE, &old);
    trap.Reopened = page;
    info->ContextRecord->EFlags |= kTrapFlag;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  // A nonzero Reopened marks the step as one requested above; other single steps go on to the next
  // handler.
  if (record->ExceptionCode == EXCEPTION_SINGLE_STEP && trap.Reopened != 0) {
    VirtualProtect(reinterpret_cast<void *>(trap.Reopened), kPage, PAGE_READONLY, &old);
    trap.Reopened = 0;
    info->ContextRecord->EFlags &= ~kTrapFlag;
    return EXCEPTION_CONTINUE_EXECUTION;
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

bool DieAtSharedWrite(int nth) {
  TrapState &trap = Trap();
  trap.Pages.clear();
  for (const CallRecord &map : Records("MapViewOfFile"))
    if (!map.Faulted && map.Result != 0) trap.Pages.push_back(map.Result);
  if (trap.Pages.empty() || nth < 1) return false;
  trap.Remaining = nth;
  // Registered once, however often the trap is armed, and before any page is protected, so the
  // first fault already finds it.
  if (trap.Handler == NULL) trap.Handler = AddVectoredExceptionHandler(1, OnException);
  for (UINT_PTR page : trap.Pages) {
    DWORD old = 0;
    if (!VirtualProtect(reinterpret_cast<void *>(page), kPage, PAGE_READONLY, &old)) return false;
  }
  return true;
}

}  // namespace vsstest
