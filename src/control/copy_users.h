// Who uses this process's copies, as the kernel answers it, per copy.
#ifndef VSSSHARE_COPY_USERS_H
#define VSSSHARE_COPY_USERS_H

#include <windows.h>

// The copy this process has just made, under State.ExposedPath, is used by
// it from now on; the use of a copy it made before is given up.
void UseOwnCopy();
// Another process uses the copy this process made: the kernel says that
// someone else holds that copy's use or its read, whatever the record and
// the table say.
bool OthersUseOwnCopy();
// The copy this process made has ended: its use goes.
void LetGoOfOwnCopy();
// A share of its own copy that this process reads through a "0:" it may
// not have made (an operator may have removed its own, and another joiner
// defined one since): it holds the copy's read, as any such reader does,
// until it is back to its first share.
void ReadOwnCopyThroughAnother();
void StopReadingOwnCopyThroughAnother();

// This process uses the copy at `path`, which it has verified itself, from
// now until LetGoOfJoinedCopy: it holds the copy's read when `borrowed` (it
// reads it through a definition of "0:" that it did not make) and uses it
// no other way yet, its use otherwise. 0, or why it cannot (nothing new is
// then held): VSSSHARE_CAUSE_COPY_STILL_EXISTS while it still uses another
// copy it joined. A definition of "0:" it then makes for the copy is noted
// in State.JoinDefined.
DWORD UseJoinedCopy(const wchar_t *path, bool borrowed);
// The process gives back its last share of the joined copy. A global
// definition of "0:" it made for that copy (LocalSystem's) goes with it,
// exactly that one, unless the kernel shows a process that may read the
// copy through a definition it did not make: no user may remove a global
// name, and every other reader defined its own.
void LetGoOfJoinedCopy();

#endif
