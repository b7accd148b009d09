/* benchempty.dll: one exported cdecl function that does nothing, with the
 * shape of VSS_Status. The benchmark calls it through a function pointer
 * exactly as it calls VSS_Status, so the difference between the two is what
 * VSS_Status itself costs beyond a call into a DLL. */
#include <stdint.h>

__declspec(dllexport) int32_t __cdecl BenchEmpty(char *letter, int32_t *count) {
  (void)letter;
  (void)count;
  return 0;
}
