// snaprun's options: what to do, with which objects, for which volume.
//
//   snaprun [--local | --global | --join] [--quiet] [--timeout SECONDS] [--as LETTER] DRIVE -- COMMAND [ARGUMENTS...]
//   snaprun [--local | --global | --join] --status [--json]
//   snaprun --help | --version
//
// Everything before "--" is snaprun's, everything after it the command's,
// so the command's own options never clash with snaprun's.
#include "arguments.h"
#include "exit_codes.h"
#include "messages.h"
#include "vssshare.h"

namespace {

const wchar_t kUsageLine[] =
    L"snaprun [--local | --global | --join] [--quiet] [--timeout SECONDS] [--as LETTER] DRIVE -- COMMAND "
    L"[ARGUMENTS...]";

// Whole seconds, up to a day: longer than any writer may take.
const DWORD kMaxTimeoutSeconds = 86400;

const wchar_t kUsageBody[] =
    L"       snaprun [--local | --global | --join] --status [--json]\r\n"
    L"       snaprun --help | --version\r\n"
    L"\r\n"
    L"Makes a shadow copy of DRIVE, a frozen read-only view of the volume, and runs\r\n"
    L"COMMAND while that view is reachable under 0:\\ (the environment variable\r\n"
    L"VSSSHARE_ROOT=0:\\ tells the command so). Files that other programs hold open\r\n"
    L"or change meanwhile are read as they were when the copy was made, for example:\r\n"
    L"\r\n"
    L"  snaprun C: -- robocopy 0:\\data D:\\backup /mir\r\n"
    L"\r\n"
    L"The arguments after -- reach the command unchanged. When the command ends,\r\n"
    L"so does the shadow copy, and snaprun exits with the command's exit code.\r\n"
    L"DRIVE is a letter, as C, c, C: or C:\\.\r\n"
    L"\r\n"
    L"Several snaprun runs and other programs can share one shadow copy: the first\r\n"
    L"makes it, later ones for the same drive use it too, and one for another drive\r\n"
    L"is refused while it is in use. When the first one's command ends while others\r\n"
    L"still use the shadow copy, it waits for them before it ends the copy.\r\n"
    L"\r\n"
    L"Options (the first three choose who shares the shadow copy):\r\n"
    L"  --global   every session and service on this computer (the default)\r\n"
    L"  --local    only processes of this session (this user's desktop)\r\n"
    L"  --join     only use the shadow copy that a service or another account made\r\n"
    L"             (for accounts that may not create global objects)\r\n"
    L"  --quiet    print no progress lines (making, ready, joined, waiting for\r\n"
    L"             others), only warnings and errors\r\n"
    L"  --timeout SECONDS\r\n"
    L"             give up when the shadow copy is not ready after SECONDS (1 to\r\n"
    L"             86400) of making or joining it; the command's own run is not\r\n"
    L"             limited\r\n"
    L"  --as LETTER\r\n"
    L"             for programs that take no digit for a drive: the shadow copy\r\n"
    L"             is under LETTER:\\ as well as under 0:\\ while the command runs,\r\n"
    L"             and VSSSHARE_ROOT names LETTER:\\. LETTER is written as DRIVE\r\n"
    L"             is (X, x, X: or X:\\) and must name nothing yet; snaprun defines\r\n"
    L"             it for this run and removes it at the end. A letter left by a\r\n"
    L"             snaprun that was killed, naming a shadow copy that has ended, is\r\n"
    L"             taken back\r\n"
    L"  --status   show which drive is shadow-copied, and every process that holds\r\n"
    L"             it: its id, program, shares, role and whether it is alive, and\r\n"
    L"             every drive letter that names a shadow copy's device\r\n"
    L"  --json     with --status: the same as one JSON object\r\n"
    L"  --help     show this text\r\n"
    L"  --version  show snaprun's version\r\n"
    L"\r\n"
    L"Making a shadow copy can take a minute while writers freeze; snaprun says so\r\n"
    L"on standard error, and how long it took. When snaprun fails, its last line on\r\n"
    L"standard error says why, with the cause's name or code and, where one thing\r\n"
    L"helps, what to do.\r\n"
    L"\r\n"
    L"Ctrl+C or Ctrl+Break stops the command and ends the shadow copy.\r\n"
    L"Making a shadow copy needs administrator rights and the Volume Shadow Copy\r\n"
    L"service.\r\n"
    L"\r\n"
    L"Exit codes:\r\n"
    L"  the command's own exit code when snaprun could run it";

struct ExitCodeMeaning {
  int Code;
  const wchar_t *Meaning;
};

const ExitCodeMeaning kExitCodes[] = {
    {kExitUsage, L"usage error"},
    {kExitLibrary, L"vssshare.dll could not be loaded from snaprun's folder"},
    {kExitOtherVolume, L"a shadow copy of another drive is in use"},
    {kExitShadowCopy, L"the shadow copy could not be made"},
    {kExitDevice, L"the device name 0: could not be defined"},
    {kExitLock, L"the lock shared with other users of the shadow copy failed"},
    {kExitCommand, L"the command could not be started"},
    {kExitInterrupted, L"interrupted (Ctrl+C, Ctrl+Break, console closed, logoff, shutdown)"},
    {kExitNothingToJoin, L"--join found no shadow copy to join"},
    {kExitCopyLost, L"the shadow copy in use ended with the process that made it"},
    {kExitStatusUnreadable, L"--status: the coordination objects cannot be read"},
    {kExitTimeout, L"--timeout: the shadow copy was not ready in time"},
    {kExitAliasInUse, L"--as: the drive letter names something already"},
    {kExitAliasNotDefined, L"--as: the drive letter could not be defined for the shadow copy"},
};

// The comparison is case-sensitive: --Quiet matches nothing and ends as an unknown option.
bool Is(const wchar_t *argument, const wchar_t *option) { return lstrcmpW(argument, option) == 0; }

// C, c, C: and C:\ all name drive C. ASCII only: the user's locale plays no part.
bool ParseDrive(const wchar_t *text, char *letter) {
  size_t length = static_cast<size_t>(lstrlenW(text));
  // At most three characters, so a path such as C:\data is refused rather than cut down to its
  // drive. `letter` is written only once every check has passed.
  if (length == 0 || length > 3) return false;
  wchar_t c = text[0];
  if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  if (c < L'A' || c > L'Z') return false;
  if (length >= 2 && text[1] != L':') return false;
  if (length == 3 && text[2] != L'\\') return false;
  *letter = static_cast<char>(c);
  return true;
}

bool IsAsciiLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// The length of `text` without a trailing ":" or ":\".
size_t WithoutColon(const wchar_t *text) {
  size_t length = static_cast<size_t>(lstrlenW(text));
  if (length >= 2 && text[length - 2] == L':' && text[length - 1] == L'\\') return length - 2;
  if (length >= 1 && text[length - 1] == L':') return length - 1;
  return length;
}

// --as takes what DRIVE takes; for anything else `why` says what it is.
bool ParseAlias(const wchar_t *text, char *letter, Line &why) {
  if (ParseDrive(text, letter)) return true;
  size_t length = WithoutColon(text);
  size_t letters = 0;
  while (letters < length && IsAsciiLetter(text[letters])) letters++;
  why.Add(L"--as takes one drive letter, A to Z, such as X or X:; \"").Add(text).Add(L"\" ");
  if (length == 1 && text[0] >= L'0' && text[0] <= L'9')
    why.Add(L"is a digit, which many programs do not take for a drive");
  else if (length >= 2 && letters == length)
    why.Add(L"has ").AddNumber(static_cast<long>(letters)).Add(L" letters");
  else
    why.Add(L"is not a drive letter");
  return false;
}

// Leaves *mode alone when the argument is no mode option, so the caller can go on to test it as
// something else.
bool ModeOption(const wchar_t *argument, int *mode) {
  if (Is(argument, L"--local")) {
    *mode = VSSSHARE_MODE_LOCAL;
  } else if (Is(argument, L"--global")) {
    *mode = VSSSHARE_MODE_GLOBAL;
  } else if (Is(argument, L"--join")) {
    *mode = VSSSHARE_MODE_OPEN_GLOBAL;
  } else {
    return false;
  }
  return true;
}

// Sets the action and hands back the error line, so a caller can chain the message onto it and
// pass the result to EndUsageError, which adds the closing hint. Both steps fit in one return
// statement because EndUsageError and ParseArguments return void.
Line &UsageError(Options *options) {
  options->action = kUsageError;
  return options->error;
}

void EndUsageError(Line &error) { error.Add(L" (see snaprun --help)"); }

// Whole seconds 1..kMaxTimeoutSeconds, digits only.
bool ParseSeconds(const wchar_t *text, DWORD *seconds) {
  DWORD value = 0;
  if (*text == 0) return false;
  for (; *text != 0; ++text) {
    if (*text < L'0' || *text > L'9') return false;
    value = value * 10 + static_cast<DWORD>(*text - L'0');
    // Checked after every digit, not once at the end, so a long number cannot overflow: value is
    // at most 86400 before the next digit, which makes at most 864009. "86401" fails on its last
    // digit, while "007" gives 7.
    if (value > kMaxTimeoutSeconds) return false;
  }
  // Zero is refused because timeoutSeconds uses 0 for no limit; ParseArguments also relies on this
  // to tell whether --timeout was given.
  if (value == 0) return false;
  *seconds = value;
  return true;
}

}  // namespace

void ParseArguments(const ArgumentList &arguments, Options *options) {
  options->action = kRun;
  options->mode = VSSSHARE_MODE_GLOBAL;
  options->letter = 0;
  options->alias = 0;
  options->commandIndex = 0;
  options->quiet = false;
  options->json = false;
  options->timeoutSeconds = 0;
  bool modeGiven = false;
  bool status = false;
  size_t i = 1;
  for (; i < arguments.Count; i++) {
    const wchar_t *argument = arguments.Items[i];
    int mode = 0;
    char letter = 0;
    if (Is(argument, L"--")) break;
    if (Is(argument, L"--help") || Is(argument, L"-h") || Is(argument, L"/?")) {
      options->action = kHelp;
      return;
    }
    if (Is(argument, L"--version")) {
      options->action = kVersion;
      return;
    }
    if (Is(argument, L"--status")) {
      status = true;
    } else if (Is(argument, L"--quiet")) {
      options->quiet = true;
    } else if (Is(argument, L"--json")) {
      options->json = true;
    } else if (Is(argument, L"--timeout")) {
      if (i + 1 >= arguments.Count || !ParseSeconds(arguments.Items[i + 1], &options->timeoutSeconds))
        return EndUsageError(UsageError(options).Add(L"--timeout takes whole seconds from 1 to 86400"));
      i++;
    } else if (Is(argument, L"--as")) {
      if (options->alias != 0) return EndUsageError(UsageError(options).Add(L"give --as once"));
      // "--as -- command": the letter was left out, not given as "--".
      if (i + 1 >= arguments.Count || Is(arguments.Items[i + 1], L"--"))
        return EndUsageError(UsageError(options).Add(L"--as takes one drive letter, A to Z, such as X or X:"));
      Line why;
      if (!ParseAlias(arguments.Items[i + 1], &options->alias, why))
        return EndUsageError(UsageError(options).Add(why.Text()));
      i++;
    } else if (ModeOption(argument, &mode)) {
      if (modeGiven && mode != options->mode)
        return EndUsageError(UsageError(options).Add(L"choose one of --local, --global and --join"));
      options->mode = mode;
      modeGiven = true;
    } else if (argument[0] == L'-') {
      return EndUsageError(UsageError(options).Add(L"unknown option \"").Add(argument).Add(L"\""));
    } else if (options->letter != 0) {
      return EndUsageError(UsageError(options)
                               .Add(L"put -- between the drive and the command (before \"")
                               .Add(argument)
                               .Add(L"\")"));
    } else if (ParseDrive(argument, &letter)) {
      options->letter = letter;
    } else {
      return EndUsageError(UsageError(options)
                               .Add(L"\"")
                               .Add(argument)
                               .Add(L"\" is not a drive; give a letter such as C or C:"));
    }
  }
  bool separator = i < arguments.Count;
  if (status) {
    if (options->letter != 0 || separator)
      return EndUsageError(UsageError(options).Add(L"--status takes no drive or command"));
    if (options->timeoutSeconds != 0)
      return EndUsageError(UsageError(options).Add(L"--timeout is for making or joining a shadow copy, "
                                                   L"not for --status"));
    if (options->alias != 0)
      return EndUsageError(UsageError(options).Add(L"--as is for a command's run, not for --status"));
    options->action = kStatus;
    return;
  }
  if (options->json) return EndUsageError(UsageError(options).Add(L"--json goes with --status"));
  if (options->letter == 0) {
    if (arguments.Count <= 1)
      return EndUsageError(UsageError(options).Add(L"usage: ").Add(kUsageLine));
    return EndUsageError(UsageError(options).Add(L"no drive given"));
  }
  if (!separator)
    return EndUsageError(UsageError(options).Add(L"no command given; put it after --"));
  if (i + 1 >= arguments.Count)
    return EndUsageError(UsageError(options).Add(L"no command after --"));
  options->commandIndex = i + 1;
}

void PrintUsage() {
  Line first;
  PrintOut(first.Add(L"Usage: ").Add(kUsageLine).Text());
  PrintOut(kUsageBody);
  for (size_t i = 0; i < sizeof kExitCodes / sizeof kExitCodes[0]; i++) {
    // A new Line for each row, since Add appends to what the line already holds. The first row
    // reads "  64  usage error".
    Line line;
    PrintOut(line.Add(L"  ").AddNumber(kExitCodes[i].Code).Add(L"  ").Add(kExitCodes[i].Meaning).Text());
  }
}
