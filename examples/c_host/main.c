/*
 * vssshare_c_host [letter]: makes a shadow copy of a volume (C: unless told),
 * shows where "0:" points and what VSS_Status reports, and ends the copy.
 * Exits 0 only when every call gives the result a host alone on the machine
 * expects, 1 otherwise.
 */
#include <stdio.h>
#include <windows.h>

#include "vssshare.h"

static int failures = 0;

static void Check(const char *what, vssshare_int32 got, vssshare_int32 wanted) {
  printf("%-22s %ld\n", what, (long)got);
  if (got != wanted) {
    printf("  expected %ld\n", (long)wanted);
    failures++;
  }
}

static void ShowStatus(char wantedLetter, vssshare_int32 wantedCount) {
  char letter = '?';
  vssshare_int32 count = -1;
  Check("VSS_Status", VSS_Status(&letter, &count), VSSSHARE_OK);
  printf("  volume %c:, used by %ld process(es)\n", letter != 0 ? letter : '-', (long)count);
  if (letter != wantedLetter || count != wantedCount) {
    printf("  expected volume %c:, used by %ld\n", wantedLetter != 0 ? wantedLetter : '-',
           (long)wantedCount);
    failures++;
  }
}

int main(int argc, char **argv) {
  char letter = argc > 1 ? argv[1][0] : 'C';
  wchar_t device[VSSSHARE_DEVICE_PATH_CHARS];
  wchar_t target[1024];
  vssshare_int32 result;

  if (letter >= 'a' && letter <= 'z') letter = (char)(letter - 'a' + 'A');
  Check("VSS_Init", VSS_Init(VSSSHARE_MODE_LOCAL), VSSSHARE_OK);
  result = VSS_Start(letter, device);
  Check("VSS_Start", result, VSSSHARE_OK);
  if (result != VSSSHARE_OK) {
    printf("no shadow copy of %c:\n", letter);
    return 1;
  }
  printf("  the shadow copy of %c: is readable as %ls\\\n", letter, device);
  if (lstrcmpW(device, L"0:") != 0) failures++;
  if (QueryDosDeviceW(device, target, sizeof target / sizeof target[0]) != 0) {
    printf("  %ls is defined to %ls\n", device, target);
  } else {
    printf("  %ls is not defined (error %lu)\n", device, (unsigned long)GetLastError());
    failures++;
  }
  ShowStatus(letter, 1);

  Check("VSS_End", VSS_End(), VSSSHARE_OK);
  ShowStatus(0, 0);
  Check("VSS_End again", VSS_End(), VSSSHARE_E_NOT_STARTED);

  printf("%s\n", failures == 0 ? "all results as expected" : "some results were not as expected");
  return failures == 0 ? 0 : 1;
}
