// What snaprun knows about the causes of failures: the names of the shadow
// copy service's own error codes, and what a user can do about the common
// causes. The data is in service_errors.cpp.
#ifndef SNAPRUN_SERVICE_ERRORS_H
#define SNAPRUN_SERVICE_ERRORS_H

#include <windows.h>

// The name of one of the shadow copy service's error codes
// ("VSS_E_BAD_STATE" for 0x80042301); null for any other code.
const wchar_t *ServiceErrorName(DWORD code);

// What a user can do about a failure with this cause ("try again later"),
// for an HRESULT or a Win32 error alike; null when no one thing helps.
const wchar_t *RemedyFor(DWORD cause);

#endif
