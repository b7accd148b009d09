/*
 * A host written against include/vssshare.h alone, built as strict C89, C99,
 * C++98 and C++17 (header_host.cpp includes this file). It compiles only if
 * the header declares the four functions as __cdecl with the fixed-width types
 * and names every result code and mode with its value, and it exits 0 only if
 * the DLL it links answers the calls that need no shadow copy as declared.
 * Kept to the common subset of C89 and C++: no // comments, declarations first.
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "vssshare.h"

/* A compile-time check that C89 allows: a negative array size fails. */
#define HOST_CHECK(name, condition) typedef char host_check_##name[(condition) ? 1 : -1]

HOST_CHECK(int32_is_int32_t, sizeof(vssshare_int32) == 4 && (vssshare_int32)-1 < 0);
HOST_CHECK(wide_chars_are_16_bits, sizeof(wchar_t) == 2);
HOST_CHECK(device_path_chars, VSSSHARE_DEVICE_PATH_CHARS == 3);

/* The result codes and modes are part of the DLL's interface: their values never change. */
HOST_CHECK(ok, VSSSHARE_OK == 0);
HOST_CHECK(bad_argument, VSSSHARE_E_BAD_ARGUMENT == -1);
HOST_CHECK(other_volume_in_use, VSSSHARE_E_OTHER_VOLUME_IN_USE == -2);
HOST_CHECK(not_started, VSSSHARE_E_NOT_STARTED == -4);
HOST_CHECK(still_in_use, VSSSHARE_E_STILL_IN_USE == -5);
HOST_CHECK(shadow_copy_failed, VSSSHARE_E_SHADOW_COPY_FAILED == -101);
HOST_CHECK(completion_failed, VSSSHARE_E_COMPLETION_FAILED == -102);
HOST_CHECK(lock_failed, VSSSHARE_E_LOCK_FAILED == -103);
HOST_CHECK(device_failed, VSSSHARE_E_DEVICE_FAILED == -106);
HOST_CHECK(mode_local, VSSSHARE_MODE_LOCAL == 0);
HOST_CHECK(mode_global, VSSSHARE_MODE_GLOBAL == 1);
HOST_CHECK(mode_open_global, VSSSHARE_MODE_OPEN_GLOBAL == 2);

/* Each code is usable where C needs an integer constant expression. */
static const char *CodeName(vssshare_int32 code) {
  switch (code) {
    case VSSSHARE_OK: return "VSSSHARE_OK";
    case VSSSHARE_E_BAD_ARGUMENT: return "VSSSHARE_E_BAD_ARGUMENT";
    case VSSSHARE_E_OTHER_VOLUME_IN_USE: return "VSSSHARE_E_OTHER_VOLUME_IN_USE";
    case VSSSHARE_E_NOT_STARTED: return "VSSSHARE_E_NOT_STARTED";
    case VSSSHARE_E_STILL_IN_USE: return "VSSSHARE_E_STILL_IN_USE";
    case VSSSHARE_E_SHADOW_COPY_FAILED: return "VSSSHARE_E_SHADOW_COPY_FAILED";
    case VSSSHARE_E_COMPLETION_FAILED: return "VSSSHARE_E_COMPLETION_FAILED";
    case VSSSHARE_E_LOCK_FAILED: return "VSSSHARE_E_LOCK_FAILED";
    case VSSSHARE_E_DEVICE_FAILED: return "VSSSHARE_E_DEVICE_FAILED";
    default: return "an unknown code";
  }
}

static int failures = 0;

static void Expect(const char *call, vssshare_int32 got, vssshare_int32 wanted) {
  if (got == wanted) return;
  printf("%s returned %ld (%s), expected %ld (%s)\n", call, (long)got, CodeName(got), (long)wanted,
         CodeName(wanted));
  failures++;
}

int main(void) {
  /* The exact function types, with the calling convention spelled out: a
     pointer of another type does not convert without a diagnostic, which the
     build turns into an error. */
  int32_t(__cdecl * init)(int32_t) = VSS_Init;
  int32_t(__cdecl * start)(char, wchar_t *) = VSS_Start;
  int32_t(__cdecl * status)(char *, int32_t *) = VSS_Status;
  int32_t(__cdecl * end)(void) = VSS_End;
  wchar_t device[VSSSHARE_DEVICE_PATH_CHARS];
  char letter = 'q';
  int32_t count = 99;

  memset(device, 0x55, sizeof device);
  Expect("VSS_Status", status(&letter, &count), VSSSHARE_OK);
  if (letter != 0 || count != 0) {
    printf("VSS_Status before any start reported '%c' and %ld\n", letter, (long)count);
    failures++;
  }
  Expect("VSS_Init(VSSSHARE_MODE_LOCAL)", init(VSSSHARE_MODE_LOCAL), VSSSHARE_OK);
  Expect("VSS_Start('1')", start('1', device), VSSSHARE_E_BAD_ARGUMENT);
  Expect("VSS_Start('C', NULL)", start('C', NULL), VSSSHARE_E_BAD_ARGUMENT);
  Expect("VSS_End", end(), VSSSHARE_E_NOT_STARTED);
  if (device[0] != (wchar_t)0x5555) {
    printf("a refused VSS_Start wrote the device buffer\n");
    failures++;
  }
  printf("%s: %d failure(s)\n", failures == 0 ? "passed" : "FAILED", failures);
  return failures == 0 ? 0 : 1;
}
