// snaprun --status --json.
#ifndef SNAPRUN_STATUS_JSON_H
#define SNAPRUN_STATUS_JSON_H

#include "status_snapshot.h"

// Prints `status` to standard output as one JSON object on one line, only
// ASCII (every other character escaped). Its fields are documented in the
// manual (docs/snaprun.md) and keep their names and meanings; later releases only add fields.
void PrintStatusJson(const Status &status);

#endif
