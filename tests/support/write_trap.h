// Death at an exact point: the process ends (TerminateProcess, exit code 9)
// at the nth write the library makes to the shared memory it coordinates
// through, so that a test can kill a host between any two of those writes,
// inside a start or an end, with the mutex held.
//
// The pages are made read-only in this process only (other processes'
// views of the same sections are not touched); each write faults, is
// counted, and unless it is the one to die at, is let through by opening
// the page for that one instruction (single step) and closing it again.
#ifndef VSSSHARE_TEST_WRITE_TRAP_H
#define VSSSHARE_TEST_WRITE_TRAP_H

#include <windows.h>

namespace vsstest {

// Traps writes to the first page of every view the library mapped since the
// hooks were installed (the record, and the first page of the holder table,
// where its entries are); the process dies at write `nth` (1 = the next).
// False when the library mapped no view or the pages cannot be protected.
bool DieAtSharedWrite(int nth);

}  // namespace vsstest

#endif
