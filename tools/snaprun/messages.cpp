// Output to the console or to whatever stdout/stderr were redirected to.
#include "messages.h"

namespace {

bool quietRun = false;

void Write(HANDLE handle, const wchar_t *text, size_t length) {
  DWORD mode = 0;
  DWORD written = 0;
  // A console shows any character; a file or pipe gets the console's code
  // page, which is what a batch file or a log viewer reading it expects.
  if (GetConsoleMode(handle, &mode)) {
    WriteConsoleW(handle, text, static_cast<DWORD>(length), &written, NULL);
    return;
  }
  UINT codePage = GetConsoleOutputCP();
  if (codePage == 0) codePage = CP_ACP;
  char encoded[4 * 1024];
  while (length > 0) {
    // Pieces small enough that each one always fits once encoded.
    size_t piece = length < 1024 ? length : 1024;
    int bytes = WideCharToMultiByte(codePage, 0, text, static_cast<int>(piece), encoded,
                                    sizeof encoded, NULL, NULL);
    if (bytes <= 0) return;
    WriteFile(handle, encoded, static_cast<DWORD>(bytes), &written, NULL);
    text += piece;
    length -= piece;
  }
}

HANDLE Standard(DWORD which) {
  HANDLE handle = GetStdHandle(which);
  return handle == INVALID_HANDLE_VALUE ? NULL : handle;
}

}  // namespace

void PrintOut(const wchar_t *text) {
  HANDLE handle = Standard(STD_OUTPUT_HANDLE);
  if (handle == NULL) return;
  Write(handle, text, lstrlenW(text));
  Write(handle, L"\r\n", 2);
}

void WriteOut(const wchar_t *text, size_t length) {
  HANDLE handle = Standard(STD_OUTPUT_HANDLE);
  if (handle != NULL) Write(handle, text, length);
}

void PrintError(const Line &line) { PrintError(line.Text()); }

void PrintError(const wchar_t *text) {
  HANDLE handle = Standard(STD_ERROR_HANDLE);
  if (handle == NULL) return;
  // One write for the whole line, so that it does not interleave with the
  // command's own output to the same handle.
  static const wchar_t kPrefix[] = L"snaprun: ";
  wchar_t whole[Line::kCapacity + 16];
  size_t length = 0;
  for (const wchar_t *p = kPrefix; *p != 0; p++) whole[length++] = *p;
  for (const wchar_t *p = text; *p != 0 && length < Line::kCapacity; p++) whole[length++] = *p;
  whole[length++] = L'\r';
  whole[length++] = L'\n';
  Write(handle, whole, length);
}

void PrintProgress(const Line &line) {
  if (!quietRun) PrintError(line);
}

void SetQuiet(bool quiet) { quietRun = quiet; }
