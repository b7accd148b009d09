// The exported functions as the library defines them.
#ifndef VSSSHARE_EXPORTS_H
#define VSSSHARE_EXPORTS_H

// Exports are named by the .def file; no import decoration inside the library.
#define VSSSHARE_API
#include "../../include/vssshare.h"

#endif
