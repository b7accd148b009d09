/*
 * Redirects calls between loaded DLLs by rewriting pointers in the tables of their in-memory
 * images. For an import, FindImportSlot walks the module's import descriptors to the slot its
 * calls go through, and SwapSlot exchanges the pointer and hands back the old one; restoring is
 * the same swap with the old pointer. For an export, PatchExport overwrites an entry of the export
 * address table and returns the record that RestoreExport needs. An import patch affects one
 * module's slot, while an export patch affects look-ups made after it.
 */
#include "iat_patch.h"

#include <string.h>

namespace vsstest {
namespace {

template <typename T>
T *AtRva(HMODULE module, DWORD rva) {
  // An HMODULE is the address at which the image is loaded, so adding an RVA gives a usable
  // pointer.
  return reinterpret_cast<T *>(reinterpret_cast<BYTE *>(module) + rva);
}

const IMAGE_DATA_DIRECTORY *Directory(HMODULE module, int index) {
  const IMAGE_DOS_HEADER *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(module);
  // The NULL test has to come first, because the right-hand side already reads the header.
  if (module == NULL || dos->e_magic != IMAGE_DOS_SIGNATURE) return NULL;
  const IMAGE_NT_HEADERS *nt = AtRva<const IMAGE_NT_HEADERS>(module, dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE) return NULL;
  const IMAGE_DATA_DIRECTORY *dir = &nt->OptionalHeader.DataDirectory[index];
  return dir->VirtualAddress != 0 && dir->Size != 0 ? dir : NULL;
}

// "KERNEL32.dll" matches "kernel32" and "kernel32.DLL".
bool SameDllName(const char *imported, const char *wanted) {
  size_t wantedLength = strlen(wanted);
  // "KERNEL32.dll" counts 12 - 4 = 8 characters, as many as "kernel32". Comparing the lengths as
  // well keeps a mere prefix from matching, and "> 4" leaves a name that is only ".dll" whole.
  if (wantedLength > 4 && _stricmp(wanted + wantedLength - 4, ".dll") == 0) wantedLength -= 4;
  size_t importedLength = strlen(imported);
  if (importedLength > 4 && _stricmp(imported + importedLength - 4, ".dll") == 0)
    importedLength -= 4;
  return importedLength == wantedLength && _strnicmp(imported, wanted, wantedLength) == 0;
}

// The pages holding import and export tables are read-only once loaded.
void WriteProtected(void *slot, const void *value, size_t bytes) {
  DWORD oldProtection = 0;
  VirtualProtect(slot, bytes, PAGE_READWRITE, &oldProtection);
  memcpy(slot, value, bytes);
  // VirtualProtect fails without a place for the previous protection, so the variable is reused
  // for it.
  VirtualProtect(slot, bytes, oldProtection, &oldProtection);
}

// Finds the import-table slot for a name (ordinal 0) or an ordinal.
void **FindImportSlot(HMODULE module, const char *dll, const char *function, WORD ordinal) {
  // A null `function` selects the search by ordinal; otherwise `ordinal` is ignored.
  const IMAGE_DATA_DIRECTORY *dir = Directory(module, IMAGE_DIRECTORY_ENTRY_IMPORT);
  if (dir == NULL) return NULL;
  for (const IMAGE_IMPORT_DESCRIPTOR *desc = AtRva<IMAGE_IMPORT_DESCRIPTOR>(module, dir->VirtualAddress);
       desc->Name != 0; ++desc) {
    // A match does not end the search: if this descriptor lacks the function, a later one for the
    // same DLL is still tried.
    if (!SameDllName(AtRva<const char>(module, desc->Name), dll)) continue;
    IMAGE_THUNK_DATA *bound = AtRva<IMAGE_THUNK_DATA>(module, desc->FirstThunk);
    // The lookup table keeps the names after the loader has overwritten the
    // address table; without one, compare with what the name resolves to.
    if (desc->OriginalFirstThunk == 0) {
      // Without a lookup table the slots hold bare addresses, which say nothing about ordinals.
      if (function == NULL) continue;
      HMODULE exporter = GetModuleHandleA(dll);
      void *address = exporter != NULL ? reinterpret_cast<void *>(GetProcAddress(exporter, function)) : NULL;
      if (address == NULL) continue;
      for (IMAGE_THUNK_DATA *slot = bound; slot->u1.Function != 0; ++slot)
        if (reinterpret_cast<void *>(slot->u1.Function) == address) return reinterpret_cast<void **>(slot);
      continue;
    }
    const IMAGE_THUNK_DATA *lookup = AtRva<const IMAGE_THUNK_DATA>(module, desc->OriginalFirstThunk);
    // The two tables run in parallel: entry i of the lookup table names the function whose address
    // is in entry i of the address table, so both pointers must advance together.
    for (; lookup->u1.AddressOfData != 0; ++lookup, ++bound) {
      if (IMAGE_SNAP_BY_ORDINAL(lookup->u1.Ordinal)) {
        if (function == NULL && IMAGE_ORDINAL(lookup->u1.Ordinal) == ordinal)
          return reinterpret_cast<void **>(bound);
      } else if (function != NULL) {
        const IMAGE_IMPORT_BY_NAME *byName =
            AtRva<const IMAGE_IMPORT_BY_NAME>(module, static_cast<DWORD>(lookup->u1.AddressOfData));
        if (strcmp(reinterpret_cast<const char *>(byName->Name), function) == 0)
          return reinterpret_cast<void **>(bound);
      }
    }
  }
  return NULL;
}

void *SwapSlot(void **slot, void *replacement) {
  if (slot == NULL) return NULL;
  void *original = *slot;
  // The old pointer was read above, because this write destroys the only copy in the table.
  WriteProtected(slot, &replacement, sizeof replacement);
  return original;
}

}  // namespace

void *PatchImport(HMODULE module, const char *dll, const char *function, void *replacement) {
  return SwapSlot(FindImportSlot(module, dll, function, 0), replacement);
}

void *PatchImportByOrdinal(HMODULE module, const char *dll, WORD ordinal, void *replacement) {
  return SwapSlot(FindImportSlot(module, dll, NULL, ordinal), replacement);
}

bool RestoreImport(HMODULE module, const char *dll, const char *function, void *original) {
  // The swap returns what the slot held, so null is taken to mean that no slot was found.
  return PatchImport(module, dll, function, original) != NULL;
}

bool RestoreImportByOrdinal(HMODULE module, const char *dll, WORD ordinal, void *original) {
  return PatchImportByOrdinal(module, dll, ordinal, original) != NULL;
}

ExportPatch PatchExport(HMODULE exporter, const char *function, void *replacement) {
  // A null Entry marks a patch that changed nothing, and RestoreExport returns at once for it.
  ExportPatch patch = {exporter, NULL, 0, NULL};
  const IMAGE_DATA_DIRECTORY *dir = Directory(exporter, IMAGE_DIRECTORY_ENTRY_EXPORT);
  if (dir == NULL) return patch;
  const IMAGE_EXPORT_DIRECTORY *exports = AtRva<const IMAGE_EXPORT_DIRECTORY>(exporter, dir->VirtualAddress);
  const DWORD *names = AtRva<const DWORD>(exporter, exports->AddressOfNames);
  const WORD *ordinals = AtRva<const WORD>(exporter, exports->AddressOfNameOrdinals);
  DWORD *functions = AtRva<DWORD>(exporter, exports->AddressOfFunctions);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    if (strcmp(AtRva<const char>(exporter, names[i]), function) != 0) continue;
    // Must come before the write below, after which GetProcAddress would give the replacement.
    patch.Original = reinterpret_cast<void *>(GetProcAddress(exporter, function));
    // A name's position leads to its ordinal entry, and that entry indexes the address table
    // directly, without the ordinal base: if names[3] matches and ordinals[3] is 7, the slot is
    // functions[7].
    patch.Entry = &functions[ordinals[i]];
    patch.OriginalRva = *patch.Entry;
    // An RVA is an offset from the exporter's base; the replacement may lie
    // below it, which 32-bit wrap-around makes right.
    DWORD rva = static_cast<DWORD>(reinterpret_cast<UINT_PTR>(replacement) -
                                   reinterpret_cast<UINT_PTR>(exporter));
    // With the exporter at 0x10000000 and the replacement at 0x0F000000 the RVA is 0xFF000000;
    // adding the base in 32 bits gives 0x0F000000 again.
    WriteProtected(patch.Entry, &rva, sizeof rva);
    return patch;
  }
  return patch;
}

void RestoreExport(ExportPatch *patch) {
  if (patch->Entry == NULL) return;
  WriteProtected(patch->Entry, &patch->OriginalRva, sizeof patch->OriginalRva);
  // Makes a second restore of the same patch do nothing.
  patch->Entry = NULL;
}

}  // namespace vsstest
