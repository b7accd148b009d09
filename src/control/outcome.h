// What an export returns: a result code and, for a failure, its cause, which
// the host reads with GetLastError() once the export has returned.
#ifndef VSSSHARE_OUTCOME_H
#define VSSSHARE_OUTCOME_H

#include <windows.h>
#include <stdint.h>
#include "vssshare_exports.h"
#include "../requester/requester.h"

struct Outcome {
  int32_t Code;
  DWORD Cause;  // not looked at for VSSSHARE_OK
};

inline Outcome Success() {
  Outcome outcome = {VSSSHARE_OK, 0};
  return outcome;
}

inline Outcome Failure(int32_t code, DWORD cause) {
  Outcome outcome = {code, cause};
  return outcome;
}

// The documented causes are the platform's own codes.
static_assert(VSSSHARE_CAUSE_BAD_ARGUMENT == ERROR_INVALID_PARAMETER, "cause of -1");
static_assert(VSSSHARE_CAUSE_OTHER_VOLUME_IN_USE == ERROR_DRIVE_LOCKED, "cause of -2");
static_assert(VSSSHARE_CAUSE_NOT_STARTED == ERROR_NOT_FOUND, "cause of -4");
static_assert(VSSSHARE_CAUSE_STILL_IN_USE == ERROR_BUSY, "cause of -5");
static_assert(VSSSHARE_CAUSE_COPY_LOST == ERROR_PROCESS_ABORTED, "cause of -107");
static_assert(VSSSHARE_CAUSE_DEVICE_IN_USE == ERROR_ALREADY_EXISTS, "cause of a -106 join");
static_assert(VSSSHARE_CAUSE_UNSUPPORTED_EDITION == ERROR_NOT_SUPPORTED, "unsupported edition");
static_assert(VSSSHARE_CAUSE_NO_MEMORY == kCauseNoMemory, "no memory for the request");
static_assert(VSSSHARE_CAUSE_NO_OBJECT == kCauseNoObject, "no object handed back");
static_assert(VSSSHARE_CAUSE_BAD_DEVICE_NAME == kCauseBadDeviceName, "unusable device name");

#endif
