// The last line of a start the library refused over "0:" (-106): what "0:"
// names here and what to do about it.
#ifndef SNAPRUN_DEVICE_REFUSAL_H
#define SNAPRUN_DEVICE_REFUSAL_H

#include <windows.h>

// Prints the line for -106 with `cause`, for a start of `letter` with the
// objects of `mode` (VSS_Init's), and returns snaprun's exit code for it.
int ReportDeviceRefusal(DWORD cause, char letter, int mode);

#endif
