// snaprun --status as lines of text.
#ifndef SNAPRUN_STATUS_TEXT_H
#define SNAPRUN_STATUS_TEXT_H

#include "status_snapshot.h"

// Prints `status` to standard output, a line for the copy in use, one for
// each listed holder entry, then what the entries leave unexplained.
void PrintStatusText(const Status &status);

#endif
