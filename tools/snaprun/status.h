// snaprun --status: what the coordination objects of one namespace say about
// the shadow copy in use and the processes that hold it.
#ifndef SNAPRUN_STATUS_H
#define SNAPRUN_STATUS_H

// Reads the record and the holder table of the objects of `mode` (VSS_Init's
// modes; the open-only mode reads the global objects, as it uses them) and
// prints them to standard output, as lines or, with `json`, as one JSON
// object. Takes no lock and writes nothing. Returns 0, or kExitStatusUnreadable
// when the objects exist but cannot be read (the line on standard error says
// why, and nothing goes to standard output).
int ShowStatus(int mode, bool json);

#endif
