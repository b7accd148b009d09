/*
 * vssshare: a frozen, read-only view of one volume for a host program.
 *
 * VSS_Start makes a shadow copy of a volume (or joins the one another process
 * made) and exposes it under the DOS device name "0:"; the host then reads the
 * frozen volume through paths such as L"0:\\data\\file.db". VSS_End leaves or
 * tears down the shadow copy; unloading the library does the same.
 *
 * Several processes share one shadow copy through a named mutex and a named
 * 1024-byte record set up by VSS_Init: the first to start owns the copy, later
 * starts for the same volume join it, a start for another volume is refused,
 * and the owner can end the copy only as its last user.
 *
 * Every function uses the cdecl convention, runs on the caller's thread and
 * returns a 32-bit result code: 0 for success, negative for failure.
 * Usable from C (C89 and later) and C++.
 */
#ifndef VSSSHARE_H
#define VSSSHARE_H

#if defined(_MSC_VER) && _MSC_VER < 1600
typedef int vssshare_int32;
#else
#include <stdint.h>
typedef int32_t vssshare_int32;
#endif
#include <stddef.h> /* wchar_t, 16 bits on Windows */

#ifndef VSSSHARE_API
#define VSSSHARE_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
#define VSSSHARE_OK                      0    /* success */
#define VSSSHARE_E_BAD_ARGUMENT        (-1)   /* VSS_Start: the letter is not A-Z/a-z, or devicePath is null */
#define VSSSHARE_E_OTHER_VOLUME_IN_USE (-2)   /* VSS_Start: a shadow copy of another volume is in use */
#define VSSSHARE_E_NOT_STARTED         (-4)   /* VSS_End: this process has no started or joined shadow copy */
#define VSSSHARE_E_STILL_IN_USE        (-5)   /* VSS_End: this process owns the copy and others still use it;
                                                 VSS_Start: this process still holds a copy it made, which
                                                 others use, and the start would make another one in its
                                                 place. Nothing was changed, try again later */
#define VSSSHARE_E_SHADOW_COPY_FAILED  (-101) /* VSS_Start: the shadow copy service did not make the copy,
                                                 or this edition of Windows is not one it can drive */
#define VSSSHARE_E_COMPLETION_FAILED   (-102) /* VSS_End: the service did not accept backup completion;
                                                 the end was carried out all the same */
#define VSSSHARE_E_LOCK_FAILED         (-103) /* VSS_Start, VSS_End: waiting on the coordination mutex failed;
                                                 nothing was changed */
#define VSSSHARE_E_DEVICE_FAILED       (-106) /* VSS_Start: "0:" could not be defined (nothing is held);
                                                 VSS_End: "0:" could not be removed, the end was carried out */
#define VSSSHARE_E_COPY_LOST           (-107) /* the shadow copy in use ended with its owner's process.
                                                 VSS_Start: nothing was done; its remaining users must
                                                 end first. VSS_End: the share was given back, the end
                                                 was carried out; what was read through "0:" since the
                                                 owner died came from a lost copy */

/*
 * The cause of a failure. After any result other than 0 from VSS_Start or
 * VSS_End, GetLastError() on the calling thread gives its cause; the library
 * sets it as the last thing before returning, after it has let go of the
 * mutex and of everything else. After 0 the value is not specified.
 *
 *   -1, -2, -4, -5, -107  the fixed Win32 code below
 *   -101             an HRESULT: the result of the service call that failed;
 *                    for an asynchronous step the failing result of its
 *                    Wait or QueryStatus, or its failing status. Fixed codes:
 *                    VSSSHARE_CAUSE_NO_MEMORY, VSSSHARE_CAUSE_NO_OBJECT and
 *                    VSSSHARE_CAUSE_BAD_DEVICE_NAME below. Before any call of
 *                    the service: VSSSHARE_CAUSE_UNSUPPORTED_EDITION, or the
 *                    Win32 error of the WOW64 query if that failed.
 *   -102             the HRESULT of backup completion (call, wait or status);
 *                    an end whose removal of "0:" failed too keeps this one
 *   -103             the Win32 error of the failed wait
 *   -106             the Win32 error of the failed definition (VSS_Start) or
 *                    removal (VSS_End) of "0:", or of the look-up of what it
 *                    names, or of a join's use of the copy (the named event
 *                    every user of a copy holds, which could not be made or
 *                    opened); VSSSHARE_CAUSE_DEVICE_IN_USE when "0:" already
 *                    names something else for the calling process (not a
 *                    shadow copy), VSSSHARE_CAUSE_COPY_STILL_EXISTS when it
 *                    names a shadow copy that still exists but that no
 *                    process sharing this one holds (or one this process
 *                    made or joined before a VSS_Init under other names,
 *                    still counted there: end it first), ERROR_ACCESS_DENIED
 *                    when it names a shadow copy that has ended but in a
 *                    global name the caller may not remove, which the system
 *                    did not let the caller's logon session's own "0:" cover
 *                    (the next start or end of a LocalSystem process takes
 *                    it back), and
 *                    VSSSHARE_CAUSE_COPY_UNVERIFIED when a join would define
 *                    "0:" to the copy in use but could not verify that the
 *                    device path its owner gave is a live shadow copy of the
 *                    volume asked for
 */
#define VSSSHARE_CAUSE_BAD_ARGUMENT        87UL          /* -1: ERROR_INVALID_PARAMETER */
#define VSSSHARE_CAUSE_OTHER_VOLUME_IN_USE 108UL         /* -2: ERROR_DRIVE_LOCKED */
#define VSSSHARE_CAUSE_NOT_STARTED         1168UL        /* -4: ERROR_NOT_FOUND */
#define VSSSHARE_CAUSE_STILL_IN_USE        170UL         /* -5: ERROR_BUSY */
#define VSSSHARE_CAUSE_COPY_LOST           1067UL        /* -107: ERROR_PROCESS_ABORTED */
#define VSSSHARE_CAUSE_DEVICE_IN_USE       183UL         /* -106: ERROR_ALREADY_EXISTS: "0:" names something
                                                            else for this process, so the copy a start
                                                            would join cannot be reached under it, nor a new
                                                            copy exposed */
#define VSSSHARE_CAUSE_COPY_STILL_EXISTS   2404UL        /* -106: ERROR_DEVICE_IN_USE: "0:" names a shadow
                                                            copy that exists but that no process sharing this
                                                            one holds: one the service is still deleting
                                                            (start again later), or another program's */
#define VSSSHARE_CAUSE_COPY_UNVERIFIED     1200UL        /* -106: ERROR_BAD_DEVICE: the device path of the copy
                                                            in use is not a live shadow copy of this volume,
                                                            or could not be checked; nothing was defined or
                                                            counted */
#define VSSSHARE_CAUSE_UNSUPPORTED_EDITION 50UL          /* -101: ERROR_NOT_SUPPORTED: not 32-bit Windows XP */
#define VSSSHARE_CAUSE_NO_MEMORY           0x8007000EUL  /* -101: E_OUTOFMEMORY: no memory for the request */
#define VSSSHARE_CAUSE_NO_OBJECT           0x80004003UL  /* -101, -102: E_POINTER: a service call succeeded
                                                            but handed back no object */
#define VSSSHARE_CAUSE_BAD_DEVICE_NAME     0x800700A1UL  /* -101: HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME): the
                                                            copy's device name is missing or too long */

/* Modes of VSS_Init. */
#define VSSSHARE_MODE_LOCAL       0 /* create or open "VSSMutex04"/"VSSShared04" in this session's namespace */
#define VSSSHARE_MODE_GLOBAL      1 /* create or open them in the global namespace ("Global\...") */
#define VSSSHARE_MODE_OPEN_GLOBAL 2 /* open global ones that another process created; never creates */

/* Size of the devicePath buffer VSS_Start needs, terminator included. */
#define VSSSHARE_DEVICE_PATH_CHARS 3

/*
 * Creates or opens the coordination objects. Call once, before the first
 * VSS_Start. Always returns 0: when the objects cannot be had, the process
 * works alone (its own shadow copy, no locking). Other modes do nothing.
 */
VSSSHARE_API vssshare_int32 __cdecl VSS_Init(vssshare_int32 mode);

/*
 * Makes a shadow copy of the volume with drive letter `letter` (either case),
 * or joins the one in use for that volume. On success writes L"0:" with its
 * terminator to devicePath (at least 3 wide characters); on failure writes
 * nothing. Blocks until the service has made the copy, which may take long.
 * Returns 0, -1, -2, -101, -103, -106 or -107; GetLastError() then gives the cause.
 */
VSSSHARE_API vssshare_int32 __cdecl VSS_Start(char letter, wchar_t *devicePath);

/*
 * Reports the shadow-copied volume's letter (0 for none) and how many
 * processes use it. Takes no lock; a null pointer is skipped. Returns 0.
 */
VSSSHARE_API vssshare_int32 __cdecl VSS_Status(char *letter, vssshare_int32 *count);

/*
 * Gives back one start of this process. The owner's last end removes "0:",
 * reports backup completion and ends the shadow copy.
 * Returns 0, -4, -5, -102, -103, -106 or -107; GetLastError() then gives the cause.
 */
VSSSHARE_API vssshare_int32 __cdecl VSS_End(void);

#ifdef __cplusplus
}
#endif

#endif /* VSSSHARE_H */
