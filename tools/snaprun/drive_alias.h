// --as X:: the frozen volume under a drive letter of the user's choice, as
// well as under "0:", for the command's run: many programs take only A to Z
// for a drive, and "0:" is none of those.
//
// snaprun defines the letter itself, in its own namespace, once the copy is
// ready, to the copy's kernel device (what "0:" names then), and removes
// exactly that definition once the command has ended or was stopped. The
// letter is claimed before any shadow copy is made: one that names anything
// is refused, but for one that names a shadow copy's device the kernel says
// is gone (left by a snaprun that was killed): that one serves nobody, and
// is taken back.
#ifndef SNAPRUN_DRIVE_ALIAS_H
#define SNAPRUN_DRIVE_ALIAS_H

#include "text.h"

// Before the start: whether `alias` ('A' to 'Z') may be used. A mapping of
// it to a shadow copy's device that is gone is removed, with a progress line.
// Returns 0, or prints why not and returns kExitAliasInUse.
int ClaimAlias(char alias);

// After the start of the copy of `drive`: defines `alias` to the device that
// "0:" names now, and writes "X:\" into `root` (room for 4). Returns 0, or
// snaprun's exit code (kExitAliasInUse when another program defined the
// letter meanwhile) with the line that says why in `problem`, for the caller
// to print last, once the copy has ended.
int DefineAlias(char alias, char drive, wchar_t *root, Line *problem);

// After the command: removes the definition DefineAlias made, if it is still
// there, and only that one. A warning about it, for the caller to print,
// goes into `warning`.
void RemoveAlias(Line *warning);

#endif
