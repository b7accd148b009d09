// vssshare.dll, loaded at run time from snaprun's own folder.
#ifndef SNAPRUN_LIBRARY_H
#define SNAPRUN_LIBRARY_H

#include <stdint.h>
#include "text.h"

struct VssShare {
  int32_t(__cdecl *Init)(int32_t mode);
  int32_t(__cdecl *Start)(char letter, wchar_t *devicePath);
  int32_t(__cdecl *Status)(char *letter, int32_t *count);
  int32_t(__cdecl *End)(void);
};

// Loads the DLL beside snaprun.exe and finds its four functions. On failure
// `problem` says what went wrong and what to do.
bool LoadVssShare(VssShare *library, Line *problem);

#endif
