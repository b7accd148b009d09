/*
 * Starts, reports and ends a shadow copy of C: through all four functions.
 * Without a C runtime there is no output: the exit code names the first step
 * that went wrong (0 when none did).
 */
#include "vssshare.h"

/* Whichever branch of the header chose it, the result type is 32 bits wide. */
typedef char result_is_32_bits[sizeof(vssshare_int32) == 4 ? 1 : -1];

static int SameDevice(const wchar_t *device) {
  return device[0] == L'0' && device[1] == L':' && device[2] == 0;
}

unsigned long __stdcall HostEntry(void *peb) {
  wchar_t device[VSSSHARE_DEVICE_PATH_CHARS] = {0, 0, 0};
  char letter = 'q';
  vssshare_int32 count = -1;
  (void)peb;

  if (VSS_Init(VSSSHARE_MODE_LOCAL) != VSSSHARE_OK) return 10;
  if (VSS_Status(&letter, &count) != VSSSHARE_OK || letter != 0 || count != 0) return 11;
  if (VSS_Start('c', device) != VSSSHARE_OK) return 12;
  if (!SameDevice(device)) return 13;
  if (VSS_Status(&letter, &count) != VSSSHARE_OK || letter != 'C' || count != 1) return 14;
  if (VSS_End() != VSSSHARE_OK) return 15;
  if (VSS_Status(&letter, &count) != VSSSHARE_OK || letter != 0 || count != 0) return 16;
  if (VSS_End() != VSSSHARE_E_NOT_STARTED) return 17;
  return 0;
}
