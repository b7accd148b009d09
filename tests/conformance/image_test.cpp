// The shipped binaries as files: what a Windows XP SP2 loader reads from them
// before any code runs. A toolchain upgrade that raises a header version, pulls
// in a newer API or drops an export fails here instead of on a user's machine.
#include <gtest/gtest.h>

#include <windows.h>
#include <stdio.h>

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
                             "shell32.dll"}});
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

}  // namespace
