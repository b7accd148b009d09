// Output to the console or to whatever stdout/stderr were redirected to.
#ifndef SNAPRUN_MESSAGES_H
#define SNAPRUN_MESSAGES_H

#include "text.h"

// Writes text and a line break to standard output.
void PrintOut(const wchar_t *text);
// Writes `length` characters of text to standard output, no line break.
void WriteOut(const wchar_t *text, size_t length);
// Writes "snaprun: ", the text and a line break to standard error.
void PrintError(const Line &line);
void PrintError(const wchar_t *text);
// Like PrintError, for what snaprun is doing or waiting for; left out
// after SetQuiet(true). Warnings and errors are never left out.
void PrintProgress(const Line &line);
void SetQuiet(bool quiet);

#endif
