// The shipped binaries as files: what a Windows XP SP2 loader reads from them
// before any code runs. A toolchain upgrade that raises a header version, pulls
// in a newer API or drops an export fails here instead of on a user's machine.
// They ship without debug sections, each naming the .debug file beside it.
#include <gtest/gtest.h>

#include <windows.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pe_file.h"

namespace {

using petest::Export;
using petest::Import;
using petest::LowerCase;
using petest::PeFile;

const char kServiceFactory[] = "?CreateVssBackupComponents@@YGJPAPAVIVssBackupComponents@@@Z";
const WORD kServiceFreeOrdinal = 6;  // the properties release, exported by ordinal only

struct Binary {
  const char *Name;
  const wchar_t *Path;  // relative to this program's folder
  bool IsDll;
  std::vector<std::string> Dlls;  // the system DLLs it may import from
};

void PrintTo(const Binary &binary, std::ostream *out) { *out << binary.Name; }

std::vector<Binary> ShippedBinaries() {
  std::vector<Binary> binaries;
  binaries.push_back(Binary{"vssshare_dll", L"..\\..\\bin\\vssshare.dll", true,
                            {"kernel32.dll", "advapi32.dll", "ole32.dll", "msvcrt.dll", "ntdll.dll"}});
#ifdef VSSSHARE_HAS_SNAPRUN
  binaries.push_back(Binary{"snaprun_exe", L"..\\..\\bin\\snaprun.exe", false,
                            {"kernel32.dll", "advapi32.dll", "ole32.dll", "msvcrt.dll", "user32.dll",
                             "shell32.dll", "ntdll.dll"}});
#endif
  return binaries;
}

// "kernel32.dll!CloseHandle" for every function of the XP SP2 list.
std::set<std::string> XpFunctions() {
  std::set<std::string> functions;
  std::wstring path = petest::ProgramFolder() + L"xp_sp2_imports.txt";
  FILE *file = _wfopen(path.c_str(), L"r");
  if (file == NULL) return functions;
  char line[512];
  while (fgets(line, sizeof line, file) != NULL) {
    std::string text(line);
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    size_t bang = text.find('!');
    if (text.empty() || text[0] == '#' || bang == std::string::npos) continue;
    functions.insert(LowerCase(text.substr(0, bang)) + text.substr(bang));
  }
  fclose(file);
  return functions;
}

std::string Describe(const Import &import) {
  std::ostringstream text;
  text << import.Dll << "!";
  if (import.ByOrdinal)
    text << "#" << import.Ordinal;
  else
    text << import.Name;
  return text.str();
}

class ShippedBinary : public ::testing::TestWithParam<Binary> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(petest::ReadPeFile(petest::ProgramFolder() + GetParam().Path, &pe_, &error))
        << GetParam().Name << ": " << error;
  }
  PeFile pe_;
};

TEST_P(ShippedBinary, HeadersAskForNothingNewerThanXp) {
  const IMAGE_OPTIONAL_HEADER32 &opt = pe_.Optional;
  EXPECT_EQ(IMAGE_FILE_MACHINE_I386, pe_.FileHeader.Machine);
  EXPECT_EQ(IMAGE_NT_OPTIONAL_HDR32_MAGIC, opt.Magic);
  EXPECT_EQ(GetParam().IsDll, (pe_.FileHeader.Characteristics & IMAGE_FILE_DLL) != 0);
  EXPECT_NE(0, pe_.FileHeader.Characteristics & IMAGE_FILE_EXECUTABLE_IMAGE);
  // The loader refuses an image that asks for a later Windows than it is (XP is 5.1).
  EXPECT_LE(opt.MajorOperatingSystemVersion * 100 + opt.MinorOperatingSystemVersion, 501)
      << opt.MajorOperatingSystemVersion << "." << opt.MinorOperatingSystemVersion;
  EXPECT_LE(opt.MajorSubsystemVersion * 100 + opt.MinorSubsystemVersion, 501)
      << opt.MajorSubsystemVersion << "." << opt.MinorSubsystemVersion;
  EXPECT_TRUE(opt.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_CUI || opt.Subsystem == IMAGE_SUBSYSTEM_WINDOWS_GUI)
      << opt.Subsystem;
  // No managed code, and imports only through the ordinary table, which the
  // next test reads: a delay-loaded import would slip past it and fail only
  // when first called.
  EXPECT_EQ(0u, opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_COM_DESCRIPTOR].VirtualAddress);
  EXPECT_EQ(0u, opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT].VirtualAddress);
  EXPECT_EQ(0u, opt.DataDirectory[IMAGE_DIRECTORY_ENTRY_BOUND_IMPORT].VirtualAddress);
}

TEST_P(ShippedBinary, ImportsOnlyWhatXpSp2Provides) {
  std::set<std::string> xp = XpFunctions();
  ASSERT_FALSE(xp.empty()) << "xp_sp2_imports.txt is missing beside the test";
  const std::vector<std::string> &dlls = GetParam().Dlls;
  std::vector<std::string> offenders;
  for (size_t i = 0; i < pe_.Imports.size(); ++i) {
    const Import &import = pe_.Imports[i];
    std::string dll = LowerCase(import.Dll);
    if (GetParam().IsDll && dll == "vssapi.dll") continue;  // checked on its own below
    bool known = std::find(dlls.begin(), dlls.end(), dll) != dlls.end() && !import.ByOrdinal &&
                 xp.count(dll + "!" + import.Name) != 0;
    if (!known) offenders.push_back(Describe(import));
  }
  // A MinGW runtime DLL (libgcc, libstdc++, libwinpthread) shows here too:
  // the runtime is linked in statically, so there is none to ship.
  EXPECT_TRUE(offenders.empty()) << GetParam().Name << " imports what XP SP2 may not have:\n  "
                                 << ::testing::PrintToString(offenders);
}

INSTANTIATE_TEST_SUITE_P(Shipped, ShippedBinary, ::testing::ValuesIn(ShippedBinaries()),
                         [](const ::testing::TestParamInfo<Binary> &info) { return info.param.Name; });

class VssshareDll : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(petest::ReadPeFile(petest::ProgramFolder() + L"..\\..\\bin\\vssshare.dll", &pe_, &error))
        << error;
  }
  PeFile pe_;
};

// Hosts find the functions by name or by ordinal, and both must stay put.
TEST_F(VssshareDll, ExportsExactlyTheFourFunctionsAtTheirOrdinals) {
  EXPECT_EQ("vssshare.dll", LowerCase(pe_.ExportDllName));
  EXPECT_EQ(1u, pe_.ExportOrdinalBase);
  EXPECT_EQ(4u, pe_.ExportFunctionCount);
  EXPECT_EQ(4u, pe_.ExportNameCount);
  const struct {
    DWORD Ordinal;
    const char *Name;
  } expected[] = {{1, "VSS_End"}, {2, "VSS_Init"}, {3, "VSS_Start"}, {4, "VSS_Status"}};
  ASSERT_EQ(4u, pe_.Exports.size());
  for (size_t i = 0; i < 4; ++i) {
    const Export &e = pe_.Exports[i];
    EXPECT_EQ(expected[i].Ordinal, e.Ordinal);
    EXPECT_EQ(expected[i].Name, e.Name) << "ordinal " << e.Ordinal;
    EXPECT_FALSE(e.Forwarder) << e.Name;
    const IMAGE_SECTION_HEADER *section = petest::SectionOf(pe_, e.Rva);
    ASSERT_TRUE(section != NULL) << e.Name;
    EXPECT_NE(0u, section->Characteristics & IMAGE_SCN_MEM_EXECUTE) << e.Name << " is not code";
  }
}

// The XP service DLL exports its factory by this decorated name and frees
// snapshot properties only by ordinal; any other import from it, or another
// spelling, fails to bind on XP.
TEST_F(VssshareDll, ImportsTheServiceFactoryByNameAndThePropertiesReleaseByOrdinal) {
  std::vector<Import> service;
  std::vector<std::string> described;
  for (size_t i = 0; i < pe_.Imports.size(); ++i) {
    if (LowerCase(pe_.Imports[i].Dll) != "vssapi.dll") continue;
    service.push_back(pe_.Imports[i]);
    described.push_back(Describe(pe_.Imports[i]));
  }
  ASSERT_EQ(2u, service.size()) << ::testing::PrintToString(described);
  const Import *byName = NULL;
  const Import *byOrdinal = NULL;
  for (size_t i = 0; i < service.size(); ++i) {
    if (service[i].ByOrdinal)
      byOrdinal = &service[i];
    else
      byName = &service[i];
  }
  ASSERT_TRUE(byName != NULL);
  ASSERT_TRUE(byOrdinal != NULL);
  EXPECT_EQ(kServiceFactory, byName->Name);
  EXPECT_EQ(kServiceFreeOrdinal, byOrdinal->Ordinal);
}

// The release binaries where they ship: in the build's own folder, which
// every test loads them from, in the install tree and in the zip made from it.
// Each has its symbols beside it, in "<binary>.debug".
struct ShippedFile {
  std::string Name;
  std::wstring Folder;  // relative to this program's folder, with a trailing backslash
  std::string FileName;
};

void PrintTo(const ShippedFile &file, std::ostream *out) { *out << file.Name; }

std::vector<ShippedFile> ReleaseFiles() {
  const struct {
    const char *Name;
    const wchar_t *Folder;
  } places[] = {
      {"build", L"..\\..\\bin\\"},
      {"install", L"..\\..\\install\\bin\\"},
      {"zip", L"..\\package\\zip\\unpacked\\vssshare-" VSSSHARE_VERSION L"-win32\\bin\\"},
  };
  std::vector<ShippedFile> files;
  for (size_t i = 0; i < sizeof places / sizeof places[0]; ++i) {
    files.push_back(ShippedFile{std::string("vssshare_dll_") + places[i].Name, places[i].Folder, "vssshare.dll"});
#ifdef VSSSHARE_HAS_SNAPRUN
    files.push_back(ShippedFile{std::string("snaprun_exe_") + places[i].Name, places[i].Folder, "snaprun.exe"});
#endif
  }
  return files;
}

std::wstring Widen(const std::string &text) { return std::wstring(text.begin(), text.end()); }

// The CRC-32 of zip and Ethernet, which the debug link carries.
DWORD Crc32(const std::vector<unsigned char> &data) {
  DWORD crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < data.size(); ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// The PE checksum of a whole file: its 16-bit words (the last one padded with
// a zero byte) added with every carry folded back into the low 16 bits, the
// header's own CheckSum field counted as zero, plus the file's length.
DWORD PeChecksum(const std::vector<unsigned char> &data) {
  DWORD lfanew;
  memcpy(&lfanew, &data[offsetof(IMAGE_DOS_HEADER, e_lfanew)], sizeof lfanew);
  const size_t field = lfanew + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                       offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum);
  DWORD sum = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    DWORD word = data[i];
    if (i + 1 < data.size()) word |= static_cast<DWORD>(data[i + 1]) << 8;
    if (i >= field && i < field + sizeof(DWORD)) word = 0;
    sum += word;
    sum = (sum & 0xFFFFu) + (sum >> 16);
  }
  return sum + static_cast<DWORD>(data.size());
}

class ReleaseBinary : public ::testing::TestWithParam<ShippedFile> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(petest::ReadPeFile(Path(GetParam().FileName), &pe_, &error)) << GetParam().Name << ": " << error;
  }
  std::wstring Path(const std::string &file) const {
    return petest::ProgramFolder() + GetParam().Folder + Widen(file);
  }
  void ReadDebugFile(PeFile *debug) const {
    std::string error;
    ASSERT_TRUE(petest::ReadPeHeaders(Path(GetParam().FileName + ".debug"), debug, &error))
        << GetParam().FileName << ".debug: " << error;
  }
  PeFile pe_;
};

// The static runtime's DWARF would be most of the file: it goes to the
// .debug file.
TEST_P(ReleaseBinary, CarriesNoDebugSections) {
  std::vector<std::string> debugSections;
  for (size_t i = 0; i < pe_.SectionNames.size(); ++i)
    if (pe_.SectionNames[i].compare(0, 6, ".debug") == 0) debugSections.push_back(pe_.SectionNames[i]);
  EXPECT_TRUE(debugSections.empty()) << ::testing::PrintToString(debugSections);
}

// The symbols are in the .debug file too, and only there. What stays of the
// symbol table is its string table, for the section names longer than eight
// characters (".gnu_debuglink" is one), which readers find where the symbol
// pointer says: no symbol, and no string in it but a section's name.
TEST_P(ReleaseBinary, CarriesNoSymbols) {
  EXPECT_EQ(0u, pe_.FileHeader.NumberOfSymbols);
  if (pe_.FileHeader.PointerToSymbolTable == 0) return;  // no long section names, no string table
  const size_t table = pe_.FileHeader.PointerToSymbolTable +
                       static_cast<size_t>(pe_.FileHeader.NumberOfSymbols) * IMAGE_SIZEOF_SYMBOL;
  ASSERT_LE(table + sizeof(DWORD), pe_.Data.size()) << "the string table lies outside the file";
  DWORD size;
  memcpy(&size, &pe_.Data[table], sizeof size);
  ASSERT_LE(table + size, pe_.Data.size()) << "the string table lies outside the file";
  EXPECT_EQ(pe_.Data.size(), table + size) << "bytes after the string table";
  const std::set<std::string> sections(pe_.SectionNames.begin(), pe_.SectionNames.end());
  std::vector<std::string> others;
  std::vector<unsigned char>::const_iterator at = pe_.Data.begin() + table + sizeof size;
  const std::vector<unsigned char>::const_iterator end = pe_.Data.begin() + table + size;
  while (at < end) {
    std::vector<unsigned char>::const_iterator zero = std::find(at, end, 0);
    std::string text(at, zero);
    if (sections.count(text) == 0) others.push_back(text);
    at = zero == end ? end : zero + 1;
  }
  if (!others.empty())
    ADD_FAILURE() << others.size() << " strings name no section, such as \"" << others.front() << "\"";
}

// A debugger looks for the file the link names beside the binary and uses it
// only when its CRC32 is the one the link carries: a .debug file from another
// build, or a link that names a folder, leaves the binary without symbols.
TEST_P(ReleaseBinary, LinksToTheDebugFileBesideItByNameAndCrc) {
  int link = petest::FindSection(pe_, ".gnu_debuglink");
  ASSERT_NE(-1, link) << ::testing::PrintToString(pe_.SectionNames);
  EXPECT_EQ(1, std::count(pe_.SectionNames.begin(), pe_.SectionNames.end(), std::string(".gnu_debuglink")));
  std::vector<unsigned char> contents;
  ASSERT_TRUE(petest::SectionContents(pe_, link, &contents)) << "the link lies outside the file";
  // The name, its terminating zero, padding to four bytes, the CRC32.
  std::vector<unsigned char>::iterator end = std::find(contents.begin(), contents.end(), 0);
  ASSERT_TRUE(end != contents.end()) << "the link's name has no end";
  std::string name(contents.begin(), end);
  EXPECT_EQ(GetParam().FileName + ".debug", name);
  size_t crcAt = (name.size() + 1 + 3) & ~static_cast<size_t>(3);
  ASSERT_LE(crcAt + sizeof(DWORD), contents.size()) << "the link has no CRC";
  DWORD crc;
  memcpy(&crc, &contents[crcAt], sizeof crc);

  PeFile debug;
  ASSERT_NO_FATAL_FAILURE(ReadDebugFile(&debug));
  EXPECT_EQ(crc, Crc32(debug.Data)) << std::hex << "the link's CRC32 is 0x" << crc << ", "
                                    << GetParam().FileName << ".debug's 0x" << Crc32(debug.Data);
}

// The header's checksum is the file's own, in the binary and in its .debug
// file: objcopy writes it afresh into each file it writes, the binary after
// the strip and the debug link. Windows checks it only for drivers and a few
// system DLLs; a tool that checks it finds it right.
TEST_P(ReleaseBinary, HeaderChecksumIsTheFilesOwn) {
  EXPECT_EQ(PeChecksum(pe_.Data), pe_.Optional.CheckSum)
      << std::hex << GetParam().FileName << "'s header says 0x" << pe_.Optional.CheckSum;
  PeFile debug;
  ASSERT_NO_FATAL_FAILURE(ReadDebugFile(&debug));
  EXPECT_EQ(PeChecksum(debug.Data), debug.Optional.CheckSum)
      << std::hex << GetParam().FileName << ".debug's header says 0x" << debug.Optional.CheckSum;
}

// The .debug file holds the DWARF and the symbols, and describes this very
// image: the same base and every section at the same address and size, or
// each address in it would point somewhere else. Its .debug_frame is how a
// debugger unwinds the binary's own functions, whose .eh_frame is not built.
TEST_P(ReleaseBinary, DebugFileHoldsTheSymbolsOfThisImage) {
  PeFile debug;
  ASSERT_NO_FATAL_FAILURE(ReadDebugFile(&debug));
  const char *const dwarf[] = {".debug_info", ".debug_abbrev", ".debug_line", ".debug_frame"};
  for (size_t i = 0; i < sizeof dwarf / sizeof dwarf[0]; ++i) {
    int at = petest::FindSection(debug, dwarf[i]);
    std::vector<unsigned char> contents;
    EXPECT_TRUE(at != -1 && petest::SectionContents(debug, at, &contents) && !contents.empty())
        << dwarf[i] << " is missing or empty; the file has " << ::testing::PrintToString(debug.SectionNames);
  }
  EXPECT_NE(0u, debug.FileHeader.NumberOfSymbols);

  EXPECT_EQ(pe_.FileHeader.Machine, debug.FileHeader.Machine);
  EXPECT_EQ(pe_.Optional.ImageBase, debug.Optional.ImageBase);
  for (size_t i = 0; i < pe_.Sections.size(); ++i) {
    const std::string &name = pe_.SectionNames[i];
    if (name == ".gnu_debuglink") continue;
    int at = petest::FindSection(debug, name);
    if (at == -1) {
      ADD_FAILURE() << name << " is not in " << GetParam().FileName << ".debug";
      continue;
    }
    EXPECT_EQ(pe_.Sections[i].VirtualAddress, debug.Sections[at].VirtualAddress) << name;
    EXPECT_EQ(pe_.Sections[i].Misc.VirtualSize, debug.Sections[at].Misc.VirtualSize) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Shipped, ReleaseBinary, ::testing::ValuesIn(ReleaseFiles()),
                         [](const ::testing::TestParamInfo<ShippedFile> &info) { return info.param.Name; });

}  // namespace
