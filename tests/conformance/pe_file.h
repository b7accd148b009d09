// What a 32-bit PE file says about itself, read from the file's bytes rather
// than from a loaded image, so that the checks see exactly what a user's
// loader will see, including tables the Wine loader would forgive.
#ifndef VSSSHARE_TEST_PE_FILE_H
#define VSSSHARE_TEST_PE_FILE_H

#include <windows.h>
#include <string>
#include <vector>

namespace petest {

struct Import {
  std::string Dll;       // as written in the file, e.g. "KERNEL32.dll"
  bool ByOrdinal;
  std::string Name;      // empty when imported by ordinal
  WORD Ordinal;          // by ordinal: the ordinal; by name: the hint
};

struct Export {
  DWORD Ordinal;
  std::string Name;      // empty when exported by ordinal only
  DWORD Rva;
  bool Forwarder;        // the RVA points at "DLL.function" text
};

struct PeFile {
  std::vector<unsigned char> Data;  // the whole file
  IMAGE_FILE_HEADER FileHeader;
  IMAGE_OPTIONAL_HEADER32 Optional;
  std::vector<IMAGE_SECTION_HEADER> Sections;
  // The sections' full names, in the order of Sections: a name longer than
  // eight characters is written "/<offset>" in the header and held in the
  // COFF string table.
  std::vector<std::string> SectionNames;
  std::vector<Import> Imports;
  std::string ExportDllName;
  DWORD ExportOrdinalBase;
  DWORD ExportFunctionCount;  // slots in the address table, unused ones included
  DWORD ExportNameCount;
  std::vector<Export> Exports;  // the used slots, in ordinal order
};

// Reads `path`. False with a reason in `error` when the file cannot be read or
// any table lies outside the file.
bool ReadPeFile(const std::wstring &path, PeFile *pe, std::string *error);

// Reads only the headers and the section table of `path`, and leaves the
// imports and exports empty: for a file whose loaded sections hold nothing,
// such as a separate debug file.
bool ReadPeHeaders(const std::wstring &path, PeFile *pe, std::string *error);

// The index of the section named `name`, or -1.
int FindSection(const PeFile &pe, const std::string &name);

// The bytes section `index` holds in the file: its raw data, cut to its
// virtual size when that is smaller. False when they lie outside the file.
bool SectionContents(const PeFile &pe, size_t index, std::vector<unsigned char> *contents);

// "KERNEL32.dll" -> "kernel32.dll".
std::string LowerCase(const std::string &text);

// The section holding `rva`, or null.
const IMAGE_SECTION_HEADER *SectionOf(const PeFile &pe, DWORD rva);

// The folder of the running program, with a trailing backslash.
std::wstring ProgramFolder();

}  // namespace petest

#endif
