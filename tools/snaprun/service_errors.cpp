// The shadow copy service's error codes by name, and remedies for the
// causes a user can do something about.
//
// The system has no wording for the service's own codes (FormatMessage finds
// none), so snaprun names them as the platform's headers do: a name is what
// a user can look up. Every VSS_E_ code of <vsserror.h> is here, not only
// those a requester usually meets, so that no code the service hands back is
// left as a bare number.
#include "service_errors.h"
#include <vsserror.h>

namespace {

struct NamedCode {
  DWORD Code;
  const wchar_t *Name;
};

#define SNAPRUN_WIDE_TEXT(text) L##text
#define SNAPRUN_WIDE(text) SNAPRUN_WIDE_TEXT(text)
// The value and the name from the one macro, so that they cannot disagree.
#define NAMED(code) {static_cast<DWORD>(code), SNAPRUN_WIDE(#code)}

const NamedCode kServiceErrors[] = {
    NAMED(VSS_E_BAD_STATE),
    NAMED(VSS_E_UNEXPECTED),
    NAMED(VSS_E_PROVIDER_ALREADY_REGISTERED),
    NAMED(VSS_E_PROVIDER_NOT_REGISTERED),
    NAMED(VSS_E_PROVIDER_VETO),
    NAMED(VSS_E_PROVIDER_IN_USE),
    NAMED(VSS_E_OBJECT_NOT_FOUND),
    NAMED(VSS_E_VOLUME_NOT_SUPPORTED),
    NAMED(VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER),
    NAMED(VSS_E_OBJECT_ALREADY_EXISTS),
    NAMED(VSS_E_UNEXPECTED_PROVIDER_ERROR),
    NAMED(VSS_E_CORRUPT_XML_DOCUMENT),
    NAMED(VSS_E_INVALID_XML_DOCUMENT),
    NAMED(VSS_E_MAXIMUM_NUMBER_OF_VOLUMES_REACHED),
    NAMED(VSS_E_FLUSH_WRITES_TIMEOUT),
    NAMED(VSS_E_HOLD_WRITES_TIMEOUT),
    NAMED(VSS_E_UNEXPECTED_WRITER_ERROR),
    NAMED(VSS_E_SNAPSHOT_SET_IN_PROGRESS),
    NAMED(VSS_E_MAXIMUM_NUMBER_OF_SNAPSHOTS_REACHED),
    NAMED(VSS_E_WRITER_INFRASTRUCTURE),
    NAMED(VSS_E_WRITER_NOT_RESPONDING),
    NAMED(VSS_E_WRITER_ALREADY_SUBSCRIBED),
    NAMED(VSS_E_UNSUPPORTED_CONTEXT),
    NAMED(VSS_E_VOLUME_IN_USE),
    NAMED(VSS_E_MAXIMUM_DIFFAREA_ASSOCIATIONS_REACHED),
    NAMED(VSS_E_INSUFFICIENT_STORAGE),
    NAMED(VSS_E_NO_SNAPSHOTS_IMPORTED),
    NAMED(VSS_E_SOME_SNAPSHOTS_NOT_IMPORTED),
    NAMED(VSS_E_MAXIMUM_NUMBER_OF_REMOTE_MACHINES_REACHED),
    NAMED(VSS_E_REMOTE_SERVER_UNAVAILABLE),
    NAMED(VSS_E_REMOTE_SERVER_UNSUPPORTED),
    NAMED(VSS_E_REVERT_IN_PROGRESS),
    NAMED(VSS_E_REVERT_VOLUME_LOST),
    NAMED(VSS_E_REBOOT_REQUIRED),
    NAMED(VSS_E_TRANSACTION_FREEZE_TIMEOUT),
    NAMED(VSS_E_TRANSACTION_THAW_TIMEOUT),
    NAMED(VSS_E_VOLUME_NOT_LOCAL),
    NAMED(VSS_E_CLUSTER_TIMEOUT),
    NAMED(VSS_E_WRITERERROR_INCONSISTENTSNAPSHOT),
    NAMED(VSS_E_WRITERERROR_OUTOFRESOURCES),
    NAMED(VSS_E_WRITERERROR_TIMEOUT),
    NAMED(VSS_E_WRITERERROR_RETRYABLE),
    NAMED(VSS_E_WRITERERROR_NONRETRYABLE),
    NAMED(VSS_E_WRITERERROR_RECOVERY_FAILED),
    NAMED(VSS_E_BREAK_REVERT_ID_FAILED),
    NAMED(VSS_E_LEGACY_PROVIDER),
    NAMED(VSS_E_MISSING_DISK),
    NAMED(VSS_E_MISSING_HIDDEN_VOLUME),
    NAMED(VSS_E_MISSING_VOLUME),
    NAMED(VSS_E_AUTORECOVERY_FAILED),
    NAMED(VSS_E_DYNAMIC_DISK_ERROR),
    NAMED(VSS_E_NONTRANSPORTABLE_BCD),
    NAMED(VSS_E_CANNOT_REVERT_DISKID),
    NAMED(VSS_E_RESYNC_IN_PROGRESS),
    NAMED(VSS_E_CLUSTER_ERROR),
    NAMED(VSS_E_UNSELECTED_VOLUME),
    NAMED(VSS_E_SNAPSHOT_NOT_IN_SET),
    NAMED(VSS_E_NESTED_VOLUME_LIMIT),
    NAMED(VSS_E_NOT_SUPPORTED),
    NAMED(VSS_E_WRITERERROR_PARTIAL_FAILURE),
    NAMED(VSS_E_ASRERROR_DISK_ASSIGNMENT_FAILED),
    NAMED(VSS_E_ASRERROR_DISK_RECREATION_FAILED),
    NAMED(VSS_E_ASRERROR_NO_ARCPATH),
    NAMED(VSS_E_ASRERROR_MISSING_DYNDISK),
    NAMED(VSS_E_ASRERROR_SHARED_CRIDISK),
    NAMED(VSS_E_ASRERROR_DATADISK_RDISK0),
    NAMED(VSS_E_ASRERROR_RDISK0_TOOSMALL),
    NAMED(VSS_E_ASRERROR_CRITICAL_DISKS_TOO_SMALL),
    NAMED(VSS_E_WRITER_STATUS_NOT_AVAILABLE),
    NAMED(VSS_E_ASRERROR_DYNAMIC_VHD_NOT_SUPPORTED),
    NAMED(VSS_E_CRITICAL_VOLUME_ON_INVALID_DISK),
    NAMED(VSS_E_ASRERROR_RDISK_FOR_SYSTEM_DISK_NOT_FOUND),
    NAMED(VSS_E_ASRERROR_NO_PHYSICAL_DISK_AVAILABLE),
    NAMED(VSS_E_ASRERROR_FIXED_PHYSICAL_DISK_AVAILABLE_AFTER_DISK_EXCLUSION),
    NAMED(VSS_E_ASRERROR_CRITICAL_DISK_CANNOT_BE_EXCLUDED),
    NAMED(VSS_E_ASRERROR_SYSTEM_PARTITION_HIDDEN),
    NAMED(VSS_E_FSS_TIMEOUT),
};

#undef NAMED

const wchar_t kRunAsAdministrator[] = L"run snaprun as an administrator";
const wchar_t kTryLater[] = L"try again later";
const wchar_t kLocalNtfsVolume[] = L"a local NTFS volume is needed";
const wchar_t kFreeSpace[] = L"free some space on the volume and try again";
const wchar_t kStartService[] =
    L"start the Volume Shadow Copy service (it must not be disabled) and try again";

struct CauseRemedy {
  DWORD Cause;
  const wchar_t *Remedy;
};

// Win32 errors stand here once: an HRESULT made of one (0x8007xxxx) finds
// its remedy through the Win32 code.
const CauseRemedy kRemedies[] = {
    // Making a shadow copy needs an administrator (backup rights). The
    // service's VSS_E_BAD_STATE means a call out of order, never this.
    {ERROR_ACCESS_DENIED, kRunAsAdministrator},
    {ERROR_PRIVILEGE_NOT_HELD, kRunAsAdministrator},

    // One shadow copy is made at a time, system-wide; writers that could not
    // freeze or flush in time usually manage on a quieter try.
    {static_cast<DWORD>(VSS_E_SNAPSHOT_SET_IN_PROGRESS), kTryLater},
    {static_cast<DWORD>(VSS_E_FLUSH_WRITES_TIMEOUT), kTryLater},
    {static_cast<DWORD>(VSS_E_HOLD_WRITES_TIMEOUT), kTryLater},

    // Network drives, FAT volumes and drives that are not there: the service
    // copies only what its provider can, which on XP is local NTFS.
    {static_cast<DWORD>(VSS_E_VOLUME_NOT_SUPPORTED), kLocalNtfsVolume},
    {static_cast<DWORD>(VSS_E_VOLUME_NOT_SUPPORTED_BY_PROVIDER), kLocalNtfsVolume},
    {static_cast<DWORD>(VSS_E_VOLUME_NOT_LOCAL), kLocalNtfsVolume},
    {static_cast<DWORD>(VSS_E_OBJECT_NOT_FOUND), kLocalNtfsVolume},

    {static_cast<DWORD>(VSS_E_INSUFFICIENT_STORAGE), kFreeSpace},

    // The service is a COM server in a process of its own: stopped,
    // disabled, crashed or unreachable, COM and RPC say so in their words.
    {static_cast<DWORD>(REGDB_E_CLASSNOTREG), kStartService},
    {static_cast<DWORD>(CO_E_SERVER_EXEC_FAILURE), kStartService},
    {static_cast<DWORD>(CO_E_SERVER_STOPPING), kStartService},
    {static_cast<DWORD>(CO_E_SERVER_START_TIMEOUT), kStartService},
    {static_cast<DWORD>(RPC_E_DISCONNECTED), kStartService},
    {static_cast<DWORD>(RPC_E_SERVER_DIED), kStartService},
    {static_cast<DWORD>(RPC_E_SERVER_DIED_DNE), kStartService},
    {RPC_S_SERVER_UNAVAILABLE, kStartService},
    {RPC_S_CALL_FAILED, kStartService},
    {RPC_S_CALL_FAILED_DNE, kStartService},
    {ERROR_SERVICE_DISABLED, kStartService},
    {ERROR_SERVICE_NOT_ACTIVE, kStartService},
    {ERROR_SERVICE_REQUEST_TIMEOUT, kStartService},
    {ERROR_SERVICE_START_HANG, kStartService},
    {ERROR_SERVICE_DEPENDENCY_FAIL, kStartService},
};

const wchar_t *FindRemedy(DWORD cause) {
  for (size_t i = 0; i < sizeof kRemedies / sizeof kRemedies[0]; i++)
    if (kRemedies[i].Cause == cause) return kRemedies[i].Remedy;
  return NULL;
}

}  // namespace

const wchar_t *ServiceErrorName(DWORD code) {
  for (size_t i = 0; i < sizeof kServiceErrors / sizeof kServiceErrors[0]; i++)
    if (kServiceErrors[i].Code == code) return kServiceErrors[i].Name;
  return NULL;
}

const wchar_t *RemedyFor(DWORD cause) {
  const wchar_t *remedy = FindRemedy(cause);
  if (remedy == NULL && HRESULT_FACILITY(cause) == FACILITY_WIN32 && (cause & 0x80000000UL) != 0)
    remedy = FindRemedy(HRESULT_CODE(cause));
  return remedy;
}
