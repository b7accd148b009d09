// Which edition of Windows the process runs on.
#include "platform.h"

extern "C" NTSTATUS NTAPI RtlGetVersion(PRTL_OSVERSIONINFOW version);

DWORD UnsupportedEdition() {
  // The system's own version, not the one a compatibility layer would make
  // GetVersionEx report to an old host.
  RTL_OSVERSIONINFOW version;
  memset(&version, 0, sizeof version);
  version.dwOSVersionInfoSize = sizeof version;
  if (RtlGetVersion(&version) != 0) return ERROR_NOT_SUPPORTED;
  BOOL wow64 = FALSE;
  if (!IsWow64Process(GetCurrentProcess(), &wow64)) return ErrorOfFailedCall();
  bool xp = version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion == 5 &&
            version.dwMinorVersion == 1;
  return xp && !wow64 ? 0 : ERROR_NOT_SUPPORTED;
}
