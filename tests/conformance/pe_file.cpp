/*
 * Loads a whole PE file into memory and decodes its headers, section names, imports and exports
 * from those bytes, without mapping it as an image. ReadPeHeaders fills the headers and sections
 * first. ReadPeFile then gives the sections to a bounds-checked byte reader, so that the import
 * and export readers can turn RVAs into file offsets. The parse stops at the first failure, with
 * the reason in the error string. The section lookups work on an already filled PeFile and open no
 * file themselves.
 */
#include "pe_file.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

namespace petest {
namespace {

// The file's bytes with bounds-checked access by file offset and by RVA.
class Bytes {
 public:
  explicit Bytes(const std::vector<unsigned char> &data) : data_(data) {}

  size_t Size() const { return data_.size(); }

  bool Read(size_t offset, void *out, size_t size) const {
    // Subtracting from the size, once the offset is known to lie within it, avoids the overflow
    // that offset + size could have. With 10 bytes of data, offset 8 and size 4 fail because 4 >
    // 2.
    if (offset > data_.size() || size > data_.size() - offset) return false;
    memcpy(out, &data_[offset], size);
    return true;
  }

  // Needed before any access by RVA: with no sections OffsetOf resolves nothing, not even header
  // addresses. Reads by file offset work without it.
  void SetSections(const std::vector<IMAGE_SECTION_HEADER> &sections) { sections_ = sections; }

  // File offset of an RVA; the headers map one to one.
  bool OffsetOf(DWORD rva, size_t *offset) const {
    for (size_t i = 0; i < sections_.size(); ++i) {
      const IMAGE_SECTION_HEADER &s = sections_[i];
      // Only raw data has bytes in the file, so an RVA in a section's zero-filled tail gets no
      // offset. SectionOf uses a wider span because it asks about memory instead.
      DWORD span = s.SizeOfRawData;
      if (rva >= s.VirtualAddress && rva - s.VirtualAddress < span) {
        *offset = s.PointerToRawData + (rva - s.VirtualAddress);
        // The section header may promise raw data that the file is too short to hold.
        return *offset < data_.size();
      }
    }
    if (!sections_.empty() && rva < sections_[0].VirtualAddress && rva < data_.size()) {
      *offset = rva;
      return true;
    }
    return false;
  }

  bool ReadRva(DWORD rva, void *out, size_t size) const {
    size_t offset;
    return OffsetOf(rva, &offset) && Read(offset, out, size);
  }

  bool StringAt(DWORD rva, std::string *out) const {
    size_t offset;
    if (!OffsetOf(rva, &offset)) return false;
    out->clear();
    for (; offset < data_.size(); ++offset) {
      if (data_[offset] == 0) return true;
      out->push_back(static_cast<char>(data_[offset]));
      // Limits what a missing terminator can cost: 4096 characters are accepted, and one more
      // makes the read fail.
      if (out->size() > 4096) return false;
    }
    return false;
  }

 private:
  // A reference, not a copy: the vector must outlive this object.
  const std::vector<unsigned char> &data_;
  std::vector<IMAGE_SECTION_HEADER> sections_;
};

bool ReadWholeFile(const std::wstring &path, std::vector<unsigned char> *data) {
  FILE *file = _wfopen(path.c_str(), L"rb");
  if (file == NULL) return false;
  unsigned char chunk[65536];
  // Appends to the vector, so the caller clears it first. fread returns 0 both at the end and on
  // an error; ferror below tells them apart.
  size_t got;
  while ((got = fread(chunk, 1, sizeof chunk, file)) > 0) data->insert(data->end(), chunk, chunk + got);
  bool ok = ferror(file) == 0;
  fclose(file);
  return ok;
}

const IMAGE_DATA_DIRECTORY &Directory(const PeFile &pe, int index) {
  return pe.Optional.DataDirectory[index];
}

bool ReadImports(const Bytes &bytes, PeFile *pe, std::string *error) {
  const IMAGE_DATA_DIRECTORY &dir = Directory(*pe, IMAGE_DIRECTORY_ENTRY_IMPORT);
  // A file without an import directory is valid and simply yields no imports.
  if (dir.VirtualAddress == 0) return true;
  for (DWORD at = dir.VirtualAddress;; at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    IMAGE_IMPORT_DESCRIPTOR desc;
    if (!bytes.ReadRva(at, &desc, sizeof desc)) {
      *error = "import descriptor outside the file";
      return false;
    }
    if (desc.Name == 0 && desc.FirstThunk == 0) return true;  // the all-zero terminator
    std::string dll;
    if (!bytes.StringAt(desc.Name, &dll)) {
      *error = "import DLL name outside the file";
      return false;
    }
    // The lookup table names the imports; the address table holds the same
    // until the loader binds it.
    DWORD thunk = desc.OriginalFirstThunk != 0 ? desc.OriginalFirstThunk : desc.FirstThunk;
    // Each entry is 32 bits wide and a zero entry ends the list. An entry is either an ordinal,
    // marked by the top bit, or the RVA of a 16-bit hint followed by the name. So 0x80000010
    // imports ordinal 16, while 0x2040 has its hint at 0x2040 and its name at 0x2042.
    for (;; thunk += sizeof(DWORD)) {
      DWORD entry;
      if (!bytes.ReadRva(thunk, &entry, sizeof entry)) {
        *error = "import lookup table of " + dll + " outside the file";
        return false;
      }
      if (entry == 0) break;
      Import import;
      import.Dll = dll;
      import.ByOrdinal = (entry & IMAGE_ORDINAL_FLAG32) != 0;
      if (import.ByOrdinal) {
        import.Ordinal = static_cast<WORD>(entry & 0xFFFF);
      } else if (!bytes.ReadRva(entry, &import.Ordinal, sizeof import.Ordinal) ||
                 !bytes.StringAt(entry + 2, &import.Name)) {
        *error = "import name of " + dll + " outside the file";
        return false;
      }
      pe->Imports.push_back(import);
    }
  }
}

bool ReadExports(const Bytes &bytes, PeFile *pe, std::string *error) {
  const IMAGE_DATA_DIRECTORY &dir = Directory(*pe, IMAGE_DIRECTORY_ENTRY_EXPORT);
  if (dir.VirtualAddress == 0) return true;
  IMAGE_EXPORT_DIRECTORY exp;
  if (!bytes.ReadRva(dir.VirtualAddress, &exp, sizeof exp) || !bytes.StringAt(exp.Name, &pe->ExportDllName)) {
    *error = "export directory outside the file";
    return false;
  }
  pe->ExportOrdinalBase = exp.Base;
  pe->ExportFunctionCount = exp.NumberOfFunctions;
  pe->ExportNameCount = exp.NumberOfNames;
  // Checked before the counts size the vector and drive the loops, so a corrupt header cannot ask
  // for a huge allocation.
  if (exp.NumberOfFunctions > 65536 || exp.NumberOfNames > exp.NumberOfFunctions) {
    *error = "export directory counts out of range";
    return false;
  }
  // Indexed by address table slot. The name table has its own order and reaches a slot through the
  // parallel ordinal table, so names are gathered here first and matched to addresses afterwards.
  std::vector<std::string> names(exp.NumberOfFunctions);
  for (DWORD i = 0; i < exp.NumberOfNames; ++i) {
    DWORD nameRva;
    WORD index;
    std::string name;
    if (!bytes.ReadRva(exp.AddressOfNames + 4 * i, &nameRva, sizeof nameRva) ||
        !bytes.ReadRva(exp.AddressOfNameOrdinals + 2 * i, &index, sizeof index) ||
        !bytes.StringAt(nameRva, &name) || index >= exp.NumberOfFunctions) {
      *error = "export name table outside the file";
      return false;
    }
    if (!names[index].empty()) {
      *error = "two export names for one function: " + names[index] + ", " + name;
      return false;
    }
    names[index] = name;
  }
  for (DWORD i = 0; i < exp.NumberOfFunctions; ++i) {
    DWORD rva;
    if (!bytes.ReadRva(exp.AddressOfFunctions + 4 * i, &rva, sizeof rva)) {
      *error = "export address table outside the file";
      return false;
    }
    // An unused slot is skipped but still counts towards the ordinals: with base 1, slots 0 and 2
    // used and slot 1 empty, the exports get ordinals 1 and 3.
    if (rva == 0) continue;
    Export e;
    e.Ordinal = exp.Base + i;
    e.Name = names[i];
    e.Rva = rva;
    // An address inside the export directory itself is not code or data but the text of a
    // forwarder.
    e.Forwarder = rva >= dir.VirtualAddress && rva - dir.VirtualAddress < dir.Size;
    pe->Exports.push_back(e);
  }
  return true;
}

// "/<decimal offset>" names a string in the COFF string table, which follows
// the symbol table and begins with its own size.
bool ReadSectionName(const Bytes &bytes, const PeFile &pe, const IMAGE_SECTION_HEADER &section,
                     std::string *name) {
  const char *raw = reinterpret_cast<const char *>(section.Name);
  // A name that fills all eight bytes has no terminator, so the search stops at the field's end.
  name->assign(raw, std::find(raw, raw + IMAGE_SIZEOF_SHORT_NAME, '\0'));
  if (name->size() < 2 || (*name)[0] != '/') return true;
  unsigned long long offset = 0;
  for (size_t i = 1; i < name->size(); ++i) {
    if ((*name)[i] < '0' || (*name)[i] > '9') return true;  // a short name that starts with '/'
    offset = offset * 10 + static_cast<unsigned>((*name)[i] - '0');
  }
  // Computed in 64 bits so that large header values cannot wrap. A symbol record takes 18 bytes: a
  // symbol table at 1024 with 10 symbols puts the string table at 1204.
  unsigned long long table = pe.FileHeader.PointerToSymbolTable +
                             static_cast<unsigned long long>(pe.FileHeader.NumberOfSymbols) * IMAGE_SIZEOF_SYMBOL;
  DWORD size;
  // Offsets count from the table's start, size field included, so the first valid one is 4, as in
  // "/4".
  if (pe.FileHeader.PointerToSymbolTable == 0 || table >= bytes.Size() ||
      !bytes.Read(static_cast<size_t>(table), &size, sizeof size) || offset < sizeof size || offset >= size)
    return false;
  name->clear();
  for (unsigned long long at = table + offset;; ++at) {
    char c;
    if (at >= table + size || at >= bytes.Size() || !bytes.Read(static_cast<size_t>(at), &c, 1)) return false;
    if (c == 0) return true;
    name->push_back(c);
  }
}

}  // namespace

bool ReadPeHeaders(const std::wstring &path, PeFile *pe, std::string *error) {
  pe->Data.clear();
  if (!ReadWholeFile(path, &pe->Data)) {
    *error = "cannot read the file";
    return false;
  }
  Bytes bytes(pe->Data);
  IMAGE_DOS_HEADER dos;
  DWORD signature;
  // The reader refuses an e_lfanew past the end; a negative one becomes a huge offset and is
  // refused too.
  if (!bytes.Read(0, &dos, sizeof dos) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
      !bytes.Read(dos.e_lfanew, &signature, sizeof signature) || signature != IMAGE_NT_SIGNATURE) {
    *error = "no PE signature";
    return false;
  }
  size_t at = dos.e_lfanew + sizeof signature;
  if (!bytes.Read(at, &pe->FileHeader, sizeof pe->FileHeader)) {
    *error = "file header outside the file";
    return false;
  }
  at += sizeof pe->FileHeader;
  // The optional header may be shorter than the structure, so directories it leaves out must read
  // as zero. It must at least reach the directory array.
  memset(&pe->Optional, 0, sizeof pe->Optional);
  if (pe->FileHeader.SizeOfOptionalHeader < offsetof(IMAGE_OPTIONAL_HEADER32, DataDirectory) ||
      !bytes.Read(at, &pe->Optional,
                  pe->FileHeader.SizeOfOptionalHeader < sizeof pe->Optional
                      ? pe->FileHeader.SizeOfOptionalHeader
                      : sizeof pe->Optional) ||
      pe->Optional.Magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    *error = "no 32-bit optional header";
    return false;
  }
  // Directories past the count the header declares do not exist.
  for (DWORD i = pe->Optional.NumberOfRvaAndSizes; i < IMAGE_NUMBEROF_DIRECTORY_ENTRIES; ++i) {
    pe->Optional.DataDirectory[i].VirtualAddress = 0;
    pe->Optional.DataDirectory[i].Size = 0;
  }
  // Advances by the declared size, not the structure's, because the section table starts where the
  // header says it ends.
  at += pe->FileHeader.SizeOfOptionalHeader;
  pe->Sections.resize(pe->FileHeader.NumberOfSections);
  pe->SectionNames.resize(pe->Sections.size());
  for (size_t i = 0; i < pe->Sections.size(); ++i, at += sizeof(IMAGE_SECTION_HEADER)) {
    if (!bytes.Read(at, &pe->Sections[i], sizeof(IMAGE_SECTION_HEADER))) {
      *error = "section table outside the file";
      return false;
    }
    if (!ReadSectionName(bytes, *pe, pe->Sections[i], &pe->SectionNames[i])) {
      *error = "section name outside the string table";
      return false;
    }
  }
  // The import and export readers append, so a reused PeFile must start with empty lists.
  pe->Imports.clear();
  pe->Exports.clear();
  pe->ExportDllName.clear();
  pe->ExportOrdinalBase = pe->ExportFunctionCount = pe->ExportNameCount = 0;
  return true;
}

bool ReadPeFile(const std::wstring &path, PeFile *pe, std::string *error) {
  if (!ReadPeHeaders(path, pe, error)) return false;
  // Built anew because ReadPeHeaders has just refilled the data and sections.
  Bytes bytes(pe->Data);
  bytes.SetSections(pe->Sections);
  return ReadImports(bytes, pe, error) && ReadExports(bytes, pe, error);
}

int FindSection(const PeFile &pe, const std::string &name) {
  // If names repeat, the first section wins.
  for (size_t i = 0; i < pe.SectionNames.size(); ++i)
    if (pe.SectionNames[i] == name) return static_cast<int>(i);
  return -1;
}

bool SectionContents(const PeFile &pe, size_t index, std::vector<unsigned char> *contents) {
  const IMAGE_SECTION_HEADER &s = pe.Sections[index];
  DWORD size = s.SizeOfRawData;
  // Raw data is padded to the file alignment: with raw size 0x400 and virtual size 0x312, only
  // 0x312 bytes count. A virtual size of zero leaves the raw size in force.
  if (s.Misc.VirtualSize != 0 && s.Misc.VirtualSize < size) size = s.Misc.VirtualSize;
  if (s.PointerToRawData > pe.Data.size() || size > pe.Data.size() - s.PointerToRawData) return false;
  contents->assign(pe.Data.begin() + s.PointerToRawData, pe.Data.begin() + s.PointerToRawData + size);
  return true;
}

std::string LowerCase(const std::string &text) {
  std::string lower(text);
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (size_t i = 0; i < lower.size(); ++i)
    if (lower[i] >= 'A' && lower[i] <= 'Z') lower[i] = static_cast<char>(lower[i] - 'A' + 'a');
  return lower;
}

const IMAGE_SECTION_HEADER *SectionOf(const PeFile &pe, DWORD rva) {
  for (size_t i = 0; i < pe.Sections.size(); ++i) {
    const IMAGE_SECTION_HEADER &s = pe.Sections[i];
    // The larger size lets a section with no raw data, such as uninitialised data, still be found.
    // The returned pointer refers into pe.Sections and lasts only as long as that vector is
    // unchanged.
    DWORD span = s.Misc.VirtualSize > s.SizeOfRawData ? s.Misc.VirtualSize : s.SizeOfRawData;
    if (rva >= s.VirtualAddress && rva - s.VirtualAddress < span) return &s;
  }
  return NULL;
}

std::wstring ProgramFolder() {
  wchar_t path[MAX_PATH];
  DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
  std::wstring folder(path, length);
  size_t slash = folder.find_last_of(L"\\/");
  // Keeps the slash, so a file name can be appended directly.
  return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

}  // namespace petest
