// Windows command lines: splitting snaprun's own, building the command's.
#include "command_line.h"
#include <windows.h>

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

void *Allocate(size_t bytes) { return HeapAlloc(GetProcessHeap(), 0, bytes); }

// The program name ends at the first blank outside quotes; quotes only
// group, backslashes are plain characters (a folder name may end in one).
const wchar_t *SplitProgramName(const wchar_t *p, wchar_t **out) {
  bool quoted = false;
  for (; *p != 0 && (quoted || !IsBlank(*p)); p++) {
    if (*p == L'"')
      quoted = !quoted;
    else
      *(*out)++ = *p;
  }
  *(*out)++ = 0;
  return p;
}

// One argument after the program name, written to *out with its terminator.
const wchar_t *SplitArgument(const wchar_t *p, wchar_t **out) {
  bool quoted = false;
  while (*p != 0 && (quoted || !IsBlank(*p))) {
    size_t backslashes = 0;
    while (*p == L'\\') {
      backslashes++;
      p++;
    }
    if (*p == L'"') {
      // 2n backslashes and a quote: n backslashes, and the quote opens or
      // closes; 2n+1: n backslashes and a literal quote. Inside quotes a
      // doubled quote stands for one literal quote.
      for (size_t i = 0; i < backslashes / 2; i++) *(*out)++ = L'\\';
      if (backslashes % 2 == 1) {
        *(*out)++ = L'"';
      } else if (quoted && p[1] == L'"') {
        *(*out)++ = L'"';
        p++;
      } else {
        quoted = !quoted;
      }
      p++;
    } else {
      // Backslashes not followed by a quote are plain characters.
      for (size_t i = 0; i < backslashes; i++) *(*out)++ = L'\\';
      if (*p != 0 && (quoted || !IsBlank(*p))) *(*out)++ = *p++;
    }
  }
  *(*out)++ = 0;
  return p;
}

bool NeedsQuotes(const wchar_t *argument) {
  if (*argument == 0) return true;
  for (; *argument != 0; argument++) {
    wchar_t c = *argument;
    if (c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'"') return true;
  }
  return false;
}

void Put(wchar_t **out, wchar_t c, size_t times) {
  for (size_t i = 0; i < times; i++) *(*out)++ = c;
}

// Appends one argument, quoted when it must be.
void AppendArgument(wchar_t **out, const wchar_t *argument) {
  if (!NeedsQuotes(argument)) {
    while (*argument != 0) *(*out)++ = *argument++;
    return;
  }
  *(*out)++ = L'"';
  size_t backslashes = 0;
  for (; *argument != 0; argument++) {
    if (*argument == L'\\') {
      backslashes++;
      continue;
    }
    if (*argument == L'"') {
      // Each backslash before a quote is doubled, and the quote escaped.
      Put(out, L'\\', backslashes * 2 + 1);
    } else {
      Put(out, L'\\', backslashes);
    }
    backslashes = 0;
    *(*out)++ = *argument;
  }
  // Backslashes before the closing quote would escape it: doubled.
  Put(out, L'\\', backslashes * 2);
  *(*out)++ = L'"';
}

}  // namespace

ArgumentList SplitCommandLine(const wchar_t *commandLine) {
  ArgumentList list = {0, NULL};
  if (commandLine == NULL) commandLine = L"";
  size_t length = static_cast<size_t>(lstrlenW(commandLine));
  // No argument is longer than the line, and each takes at least one
  // character of it apart from the program name, which may be empty.
  size_t most = length / 2 + 2;
  wchar_t **items = static_cast<wchar_t **>(Allocate(most * sizeof(wchar_t *)));
  wchar_t *storage = static_cast<wchar_t *>(Allocate((length + most) * sizeof(wchar_t)));
  if (items == NULL || storage == NULL) return list;

  wchar_t *out = storage;
  items[list.Count++] = out;
  const wchar_t *p = SplitProgramName(commandLine, &out);
  for (;;) {
    while (IsBlank(*p)) p++;
    if (*p == 0) break;
    items[list.Count++] = out;
    p = SplitArgument(p, &out);
  }
  list.Items = items;
  return list;
}

wchar_t *JoinCommandLine(const ArgumentList &arguments, size_t first) {
  // At most: every character doubled, two quotes and a separator each.
  size_t bound = 1;
  for (size_t i = first; i < arguments.Count; i++)
    bound += 2 * static_cast<size_t>(lstrlenW(arguments.Items[i])) + 3;
  wchar_t *commandLine = static_cast<wchar_t *>(Allocate(bound * sizeof(wchar_t)));
  if (commandLine == NULL) return NULL;
  wchar_t *out = commandLine;
  for (size_t i = first; i < arguments.Count; i++) {
    if (i > first) *out++ = L' ';
    AppendArgument(&out, arguments.Items[i]);
  }
  *out = 0;
  return commandLine;
}
