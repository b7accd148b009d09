// A call through which a test sees who cleaned up the arguments: the way to
// tell a cdecl export from a callee-pops one, whatever the header declares.
#ifndef VSSSHARE_STACK_CHECK_H
#define VSSSHARE_STACK_CHECK_H

#include <stdint.h>

// Calls `function` with `count` 32-bit arguments pushed right to left, stores
// its return value in *result and returns how many bytes of arguments the
// callee popped: 0 for cdecl (the caller cleans up), the argument bytes for a
// callee-pops convention such as stdcall.
extern "C" int32_t __cdecl vsstest_call_measuring_stack(const void *function, const uint32_t *args,
                                                        uint32_t count, int32_t *result);

#endif
