// What a drive letter names for this process, judged by the rule the
// library judges "0:" by: a letter that names a shadow copy's device the
// kernel says is gone serves nobody, and anyone may take it back; whatever
// else it names is left alone.
#ifndef SNAPRUN_DRIVE_LETTERS_H
#define SNAPRUN_DRIVE_LETTERS_H

#include <windows.h>

#include "zero_device.h"

enum LetterState {
  kLetterFree,         // the letter names nothing
  kLetterDeadCopy,     // a shadow copy's device that is gone
  kLetterLiveCopy,     // a shadow copy's device that exists
  kLetterCopyUnknown,  // a shadow copy's device the look at failed for (Error)
  kLetterOther,        // anything else: a disk, a share, another device
  kLetterUnreadable,   // the look-up of the letter failed (Error)
};

struct LetterLook {
  LetterState State;
  DWORD Error;
  // QueryDosDeviceW's list, the current mapping first: each terminated,
  // the list by an empty one.
  wchar_t Mappings[kMappingChars];
};

// Reads drive `letter` ('A' to 'Z', or '0' for "0:") as this process
// resolves it and judges its current mapping.
void LookAtLetter(char letter, LetterLook *look);

// Whether `mappings` (a list as LetterLook has it) holds `path`.
bool ListHolds(const wchar_t *mappings, const wchar_t *path);

// Removes the one definition of `letter` whose target is `path`. Windows
// removes exactly that one wherever it is in the stack; Wine ignores the
// flag and removes the most recent one, so callers look first. Returns 0
// or the error.
DWORD RemoveLetterMapping(char letter, const wchar_t *path);

#endif
