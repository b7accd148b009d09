// snaprun: runs one command while a shadow copy of a volume is reachable
// under 0:\, so that the command reads files as they were when it started.
//
//   snaprun [--local | --global | --join] C: -- robocopy 0:\data D:\backup /mir
//   snaprun --as X: C: -- robocopy X:\data D:\backup /mir
//
// Exit codes (listed by --help, defined in exit_codes.h): the command's own
// when it ran; 64 usage error; 65 vssshare.dll not loaded; 66 another volume
// in use; 67 shadow copy not made; 68 "0:" not defined; 69 lock failed;
// 70 command not started; 71 interrupted; 72 nothing to join; 73 the shadow
// copy ended with the process that made it; 74 --status could not read the
// coordination objects; 75 --timeout ran out before the shadow copy was ready;
// 76 the --as letter names something already; 77 the --as letter not defined.
#include <windows.h>
#include "arguments.h"
#include "child.h"
#include "command_line.h"
#include "drive_alias.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "library.h"
#include "messages.h"
#include "session.h"
#include "status.h"
#include "version.h"
#include "vssshare.h"

namespace {

// How a process that Ctrl+C ended exits (STATUS_CONTROL_C_EXIT).
const DWORD kCtrlCExitCode = 0xC000013AUL;
// How long such an exit waits for snaprun's own handler to report the event.
const DWORD kCtrlCGraceMs = 2000;

// How the command's part of a run went.
enum CommandEnd {
  kCommandRan,          // it ran to its end: its exit code stands
  kCommandNotStarted,   // it could not be started (`problem` says why)
  kCommandStopped,      // an interrupt stopped it
  kCommandNeverRun,     // an interrupt came during the start
};

// Runs the command while the shadow copy is held. Returns its exit code, or
// snaprun's when it could not start or an interrupt stopped it.
int RunCommand(const ArgumentList &arguments, size_t commandIndex, CommandEnd *end, Line *problem) {
  const wchar_t *program = arguments.Items[commandIndex];
  wchar_t *commandLine = JoinCommandLine(arguments, commandIndex);
  DWORD error = ERROR_NOT_ENOUGH_MEMORY;
  HANDLE process = commandLine != NULL ? StartCommand(commandLine, &error) : NULL;
  if (process == NULL) {
    problem->Add(L"cannot start \"").Add(program).Add(L"\": ").AddSystemMessage(error);
    problem->Add(L"; check the command's name and PATH");
    *end = kCommandNotStarted;
    return kExitCommand;
  }
  bool exited = WaitForCommand(process, InterruptEvent());
  DWORD commandExitCode = exited ? CommandExitCode(process) : 0;
  int exitCode = static_cast<int>(commandExitCode);
  *end = kCommandRan;
  // Ctrl+C reaches the command too, and a command ended by it may be seen
  // to exit before snaprun's own handler has run: an interrupt all the same.
  if (commandExitCode == kCtrlCExitCode) WaitForInterrupt(kCtrlCGraceMs);
  if (Interrupted()) {
    if (!exited) StopCommand(process);
    *end = kCommandStopped;
    exitCode = kExitInterrupted;
  }
  CloseHandle(process);
  return exitCode;
}

// The line about an interrupt, once the end has been tried.
void AddInterrupted(Line *line, CommandEnd end, bool copyEnded) {
  line->Add(end == kCommandStopped ? L"interrupted; the command was stopped"
                                   : L"interrupted; the command was not started");
  if (copyEnded) line->Add(L" and the shadow copy was ended");
}

int Run(const Options &options, const ArgumentList &arguments) {
  VssShare library;
  Line problem;
  if (!LoadVssShare(&library, &problem)) {
    PrintError(problem);
    return kExitLibrary;
  }
  SetQuiet(options.quiet);
  library.Init(options.mode);

  // Before the shadow copy is made: a letter that cannot be used is
  // refused without making one.
  if (options.alias != 0) {
    int refused = ClaimAlias(options.alias);
    if (refused != 0) return refused;
  }
  wchar_t root[4];
  int failure = StartShadowCopy(library, options.letter, options.mode, options.timeoutSeconds, root);
  if (failure != 0) return failure;

  int exitCode;
  CommandEnd end;
  Line commandProblem;
  if (Interrupted()) {
    // It came during the start, which can take long: nothing to run now.
    end = kCommandNeverRun;
    exitCode = kExitInterrupted;
  } else if (options.alias != 0 &&
             (exitCode = DefineAlias(options.alias, options.letter, root, &commandProblem)) != 0) {
    // The copy was made for nothing, and ends.
    end = kCommandNotStarted;
  } else {
    // Inherited by the command, which need not know the device name.
    SetEnvironmentVariableW(L"VSSSHARE_ROOT", root);
    exitCode = RunCommand(arguments, options.commandIndex, &end, &commandProblem);
  }
  // The letter goes first: while the copy is kept for others, or ends, no
  // name of snaprun's may lead to it.
  Line aliasWarning;
  RemoveAlias(&aliasWarning);
  Line endProblem;
  int endFailure = EndShadowCopy(library, options.letter, &endProblem);
  if (end == kCommandStopped || end == kCommandNeverRun)
    AddInterrupted(&commandProblem, end, endFailure == 0);
  // The line that explains the exit code is the last one: a warning about
  // an end carried out comes before the command's trouble, a failure of the
  // end that replaces the command's exit code after it.
  Line &first = endFailure != 0 ? commandProblem : endProblem;
  Line &last = endFailure != 0 ? endProblem : commandProblem;
  if (aliasWarning.Length() != 0) PrintError(aliasWarning);
  if (first.Length() != 0) PrintError(first);
  if (last.Length() != 0) PrintError(last);
  return endFailure != 0 ? endFailure : exitCode;
}

}  // namespace

int main() {
  ArgumentList arguments = SplitCommandLine(GetCommandLineW());
  Options options;
  ParseArguments(arguments, &options);
  switch (options.action) {
    case kHelp:
      PrintUsage();
      return 0;
    case kVersion:
      PrintOut(L"snaprun " SNAPRUN_VERSION);
      return 0;
    case kUsageError:
      PrintError(options.error);
      return kExitUsage;
    case kStatus:
      // Read from the sections themselves: the library is not loaded, so
      // the status neither creates the objects nor takes part in them.
      return ShowStatus(options.mode, options.json);
    default:
      break;
  }
  // Before the shadow copy exists, so that no moment is left in which an
  // interrupt would end snaprun with the copy still held.
  if (!InstallInterruptHandler()) {
    Line line;
    line.Add(L"warning: cannot watch for Ctrl+C (").AddSystemMessage(GetLastError());
    PrintError(line.Add(L"); it would end snaprun without stopping the command"));
  }
  int exitCode = Run(options, arguments);
  CleanedUp();
  // ExitProcess rather than a return, so that a console handler held back
  // by a closing console does not keep the process past the cleanup.
  ExitProcess(static_cast<UINT>(exitCode));
}
