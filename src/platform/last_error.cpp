// The thread's last-error value: read after a failed call, and set once for
// the host at the end of each export.
#include "platform.h"

DWORD ErrorOfFailedCall() {
  DWORD error = GetLastError();
  return error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE;
}

void SetCallerError(DWORD cause) { SetLastError(cause); }
