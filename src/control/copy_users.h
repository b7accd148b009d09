// Who uses this process's copies, as the kernel answers it, per copy.
#ifndef VSSSHARE_COPY_USERS_H
#define VSSSHARE_COPY_USERS_H

#include <windows.h>

// The copy this process has just made, under State.ExposedPath, is used by
// it from now on; the use of a copy it made before is given up.
void UseOwnCopy();
// Another process uses the copy this process made: the kernel says that
// someone else holds that copy's use, whatever the record and the table say.
bool OthersUseOwnCopy();
// The copy this process made has ended: its use goes.
void LetGoOfOwnCopy();

// This process uses the copy at `path`, which it has verified itself, from
// now until LetGoOfJoinedCopy; `borrowed` when it reads it through a
// definition of "0:" that it did not make, `defined` when it made its own
// just now. 0, or why it cannot (nothing is then held).
DWORD UseJoinedCopy(const wchar_t *path, bool borrowed, bool defined);
// The process gives back its last share of the joined copy. A global
// definition of "0:" it made for that copy (LocalSystem's) goes with it,
// exactly that one, unless the kernel shows a process that may read the
// copy through a definition it did not make: no user may remove a global
// name, and every other reader defined its own.
void LetGoOfJoinedCopy();

#endif
