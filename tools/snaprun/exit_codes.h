// snaprun's exit codes.
//
// On success snaprun exits with its command's own exit code. Its own failures
// use 64 and up, above the codes ordinary commands return (robocopy's bit
// mask stays below 32, most tools use 0-2), so a script can tell "the copy
// tool reported a problem" from "snaprun could not run it at all".
//
//   64  usage error: bad options, drive or missing command
//   65  vssshare.dll could not be loaded from snaprun's folder
//   66  a shadow copy of another volume is in use
//   67  the shadow copy service did not make a shadow copy
//   68  the device name "0:" could not be defined
//   69  the lock shared with other users of the shadow copy failed
//   70  the command could not be started
//   71  interrupted (Ctrl+C, Ctrl+Break, console closed, logoff, shutdown)
//   72  --join: there is no shadow copy in use to join
//   73  the shadow copy in use ended with the process that made it: at the
//       start nothing was run; at the end it replaces the command's own
//       code, since what the command read may be incomplete
//   74  --status: the coordination objects exist but cannot be read
//   75  --timeout: the shadow copy was not ready in time; snaprun ended at
//       once, and the next start of any process repairs what it left
//   76  --as: the drive letter already names something (a disk, a share, a
//       live shadow copy...); refused before any shadow copy is made, or, when
//       another program defined it while the copy was made, before the
//       command was started
//   77  --as: the drive letter could not be defined for the shadow copy; the
//       command was not started
#ifndef SNAPRUN_EXIT_CODES_H
#define SNAPRUN_EXIT_CODES_H

enum ExitCode {
  kExitUsage = 64,
  kExitLibrary = 65,
  kExitOtherVolume = 66,
  kExitShadowCopy = 67,
  kExitDevice = 68,
  kExitLock = 69,
  kExitCommand = 70,
  kExitInterrupted = 71,
  kExitNothingToJoin = 72,
  kExitCopyLost = 73,
  kExitStatusUnreadable = 74,
  kExitTimeout = 75,
  kExitAliasInUse = 76,
  kExitAliasNotDefined = 77,
};

#endif
