// Rewiring a loaded module's calls into other DLLs, so that a test can put its
// own function between the shipped vssshare.dll and the platform.
#ifndef VSSSHARE_TEST_IAT_PATCH_H
#define VSSSHARE_TEST_IAT_PATCH_H

#include <windows.h>

namespace vsstest {

// Replaces the import-table entry through which `module` calls `function` of
// `dll` (the DLL name compared case-insensitively, with or without ".dll").
// Returns the pointer the entry held before, or null when `module` has no such
// import (nothing is changed then). Imports by ordinal are not matched by name.
void *PatchImport(HMODULE module, const char *dll, const char *function, void *replacement);

// The same for an import made by ordinal.
void *PatchImportByOrdinal(HMODULE module, const char *dll, WORD ordinal, void *replacement);

// Puts back what a PatchImport returned. False when there is no such import.
bool RestoreImport(HMODULE module, const char *dll, const char *function, void *original);
bool RestoreImportByOrdinal(HMODULE module, const char *dll, WORD ordinal, void *original);

// Points the export `function` of the loaded `exporter` at `replacement`, so
// that modules loaded afterwards bind their imports of it to `replacement` and
// GetProcAddress returns it. Returns the address the export resolved to before
// (forwarders followed), or null when there is no such export. Put it back
// with RestoreExport: the entry itself, forwarder text included, is restored.
struct ExportPatch {
  HMODULE Exporter;
  DWORD *Entry;      // the export address table slot, null when not patched
  DWORD OriginalRva;
  void *Original;    // what the export resolved to before the patch
};
ExportPatch PatchExport(HMODULE exporter, const char *function, void *replacement);
void RestoreExport(ExportPatch *patch);

}  // namespace vsstest

#endif
