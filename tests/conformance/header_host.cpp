// The C host of header_host.c, compiled as C++: the header must give C++
// hosts the same unmangled cdecl functions and the same constants.
#include "header_host.c"
