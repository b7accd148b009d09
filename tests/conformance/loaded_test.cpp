// The shipped DLL as a host loads it: its exports resolve alike by name and by
// ordinal, every export is callable as cdecl, and the version and manifest
// resources say what an installer and the loader read from them.
#include <gtest/gtest.h>

#include <windows.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "pe_file.h"
#include "stack_check.h"

namespace {

// Loads the DLL once for the whole suite and examines it through this shared handle. The export
// test compares the addresses the loader gives with the export table read from the same file on
// disk. The calling test passes raw 32-bit arguments through a stack-measuring helper, whose own
// test shows what its numbers mean. The resource tests read the version block by path and the
// manifest through the handle. The calls rely on no shadow copy having been started in this
// process.
HMODULE Library;

class LoadedDll : public ::testing::Test {
 protected:
  // A failed load only leaves the handle null here; SetUp then fails each test before its body can
  // use it.
  static void SetUpTestSuite() {
    Library = LoadLibraryW((petest::ProgramFolder() + L"vssshare.dll").c_str());
  }
  static void TearDownTestSuite() {
    if (Library != NULL) FreeLibrary(Library);
    Library = NULL;
  }
  void SetUp() override { ASSERT_TRUE(Library != NULL) << "LoadLibrary: " << GetLastError(); }

  static std::wstring Path() {
    wchar_t path[MAX_PATH];
    // The returned length leaves out the terminating zero, and a failed call returns 0, which
    // gives an empty string.
    DWORD length = GetModuleFileNameW(Library, path, MAX_PATH);
    return std::wstring(path, length);
  }
};

// The ordinals run from 1 to 4 without a gap, which is why the test below probes 5 as the first
// that must not resolve.
const struct {
  const char *Name;
  WORD Ordinal;
} kExports[] = {{"VSS_End", 1}, {"VSS_Init", 2}, {"VSS_Start", 3}, {"VSS_Status", 4}};

TEST_F(LoadedDll, ExportsResolveAlikeByNameAndByOrdinal) {
  petest::PeFile pe;
  std::string error;
  ASSERT_TRUE(petest::ReadPeFile(Path(), &pe, &error)) << error;
  for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
    FARPROC byName = GetProcAddress(Library, kExports[i].Name);
    // The macro puts the ordinal in the low word of a pointer whose high word is zero, which
    // GetProcAddress takes as an ordinal instead of a name.
    FARPROC byOrdinal = GetProcAddress(Library, MAKEINTRESOURCEA(kExports[i].Ordinal));
    ASSERT_TRUE(byName != NULL) << kExports[i].Name;
    EXPECT_EQ(byName, byOrdinal) << kExports[i].Name;
    // ...and is the function the file's export table names.
    DWORD rva = 0;
    // If the table lacks the name, rva stays 0 and the comparison below is made with the module's
    // base address, so it fails.
    for (size_t j = 0; j < pe.Exports.size(); ++j)
      if (pe.Exports[j].Name == kExports[i].Name) rva = pe.Exports[j].Rva;
    EXPECT_EQ(reinterpret_cast<BYTE *>(Library) + rva, reinterpret_cast<BYTE *>(byName)) << kExports[i].Name;
  }
  EXPECT_TRUE(GetProcAddress(Library, MAKEINTRESOURCEA(5)) == NULL);
  EXPECT_TRUE(GetProcAddress(Library, "DllMain") == NULL);
}

// Helpers with known conventions show that the measure tells them apart.
extern "C" int32_t __cdecl CallerCleans(int32_t a, int32_t b) { return a + b; }
// Subtraction shows the argument order as well: 7 and 3 give 4, where swapped arguments would give
// -4.
extern "C" int32_t __stdcall CalleeCleans(int32_t a, int32_t b) { return a - b; }

// The measure is the number of argument bytes the callee removed: 0 for cdecl, 2 * 4 = 8 for
// stdcall. Without this test, a helper that reported 0 for everything would let the next one pass.
TEST_F(LoadedDll, TheStackMeasureTellsTheConventionsApart) {
  const uint32_t args[] = {7, 3};
  int32_t result = 0;
  EXPECT_EQ(0, vsstest_call_measuring_stack(reinterpret_cast<const void *>(&CallerCleans), args, 2, &result));
  EXPECT_EQ(10, result);
  EXPECT_EQ(8, vsstest_call_measuring_stack(reinterpret_cast<const void *>(&CalleeCleans), args, 2, &result));
  EXPECT_EQ(4, result);
}

// Each call returns at once and changes nothing: no shadow copy is needed to
// see who cleans up the arguments.
TEST_F(LoadedDll, EveryExportLeavesTheArgumentsToTheCaller) {
  wchar_t device[4] = {L'x', L'x', L'x', 0};
  // The starting values differ from the zeros checked at the end, so those zeros prove that
  // VSS_Status wrote both outputs.
  char letter = 'q';
  int32_t count = 99;
  // Pointers travel as uint32_t, so this table suits a 32-bit build only. The rows run in order in
  // one process.
  const struct {
    const char *Name;
    std::vector<uint32_t> Args;
    int32_t Result;
  } calls[] = {
      {"VSS_Status", {reinterpret_cast<uint32_t>(&letter), reinterpret_cast<uint32_t>(&count)}, 0},
      {"VSS_Status", {0, 0}, 0},
      {"VSS_Init", {99}, 0},  // an unknown mode does nothing
      {"VSS_Start", {static_cast<uint32_t>('1'), reinterpret_cast<uint32_t>(device)}, -1},
      {"VSS_Start", {static_cast<uint32_t>('C'), 0}, -1},  // no buffer
      {"VSS_End", {}, -4},
  };
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; ++i) {
    const void *function = reinterpret_cast<const void *>(GetProcAddress(Library, calls[i].Name));
    ASSERT_TRUE(function != NULL) << calls[i].Name;
    // No row expects this value, so a result that was never stored shows up as a mismatch.
    int32_t result = 12345;
    // VSS_End has no arguments, and element 0 of an empty vector must not be touched.
    const uint32_t *args = calls[i].Args.empty() ? NULL : &calls[i].Args[0];
    EXPECT_EQ(0, vsstest_call_measuring_stack(function, args, static_cast<uint32_t>(calls[i].Args.size()),
                                              &result))
        << "call " << i << ": " << calls[i].Name << " popped its arguments";
    EXPECT_EQ(calls[i].Result, result) << "call " << i << ": " << calls[i].Name;
  }
  EXPECT_EQ(0, letter);
  EXPECT_EQ(0, count);
  EXPECT_EQ(L'x', device[0]) << "a refused start wrote the device name";
}

// VerQueryValue text of the block for the resource's first translation.
std::wstring VersionString(const std::vector<BYTE> &info, const wchar_t *name) {
  struct Translation {
    WORD Language;
    WORD CodePage;
  } *translation = NULL;
  UINT size = 0;
  // The pointers returned here and below point into info, so nothing is freed and info must
  // outlive them.
  if (!VerQueryValueW(&info[0], L"\\VarFileInfo\\Translation", reinterpret_cast<void **>(&translation),
                      &size) ||
      size < sizeof *translation)
    return L"<no translation>";
  wchar_t query[128];
  // Language 0x0409 with code page 0x04b0 gives "\StringFileInfo\040904b0\FileVersion". The buffer
  // is not checked: the longest name used here, OriginalFilename, makes 41 characters of the 128.
  wsprintfW(query, L"\\StringFileInfo\\%04x%04x\\%s", translation->Language, translation->CodePage, name);
  wchar_t *value = NULL;
  if (!VerQueryValueW(&info[0], query, reinterpret_cast<void **>(&value), &size) || value == NULL)
    return L"<missing>";
  return std::wstring(value);
}

TEST_F(LoadedDll, VersionResourceSays1_0_0_1) {
  std::wstring path = Path();
  DWORD handle = 0;
  DWORD bytes = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_NE(0u, bytes) << GetLastError();
  std::vector<BYTE> info(bytes);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, bytes, &info[0]));

  VS_FIXEDFILEINFO *fixed = NULL;
  UINT size = 0;
  ASSERT_TRUE(VerQueryValueW(&info[0], L"\\", reinterpret_cast<void **>(&fixed), &size));
  ASSERT_GE(size, sizeof *fixed);
  EXPECT_EQ(0xFEEF04BDu, fixed->dwSignature);
  // Each DWORD packs two parts, the higher in the upper word: 1.0 is 0x00010000 and 0.1 is
  // 0x00000001.
  EXPECT_EQ(0x00010000u, fixed->dwFileVersionMS);
  EXPECT_EQ(0x00000001u, fixed->dwFileVersionLS);
  EXPECT_EQ(0x00010000u, fixed->dwProductVersionMS);
  EXPECT_EQ(0x00000001u, fixed->dwProductVersionLS);
  EXPECT_EQ(static_cast<DWORD>(VFT_DLL), fixed->dwFileType);

  EXPECT_EQ(L"1.0.0.1", VersionString(info, L"FileVersion"));
  EXPECT_EQ(L"1.0.0.1", VersionString(info, L"ProductVersion"));
  EXPECT_EQ(L"vssshare.dll", VersionString(info, L"OriginalFilename"));
}

BOOL CALLBACK CollectName(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR found) {
  // An integer resource name arrives as the number itself in the pointer, so it is kept as a
  // number and never read as text.
  reinterpret_cast<std::vector<ULONG_PTR> *>(found)->push_back(reinterpret_cast<ULONG_PTR>(name));
  return TRUE;
}

// The text of the element `tag` (prefix allowed) from its "<", or npos.
size_t FindElement(const std::string &xml, const std::string &tag, size_t from) {
  // Each hit is traced back to the nearest "<". A space, ">" or "/" in between rejects it, which
  // rules out closing tags and attribute text, while "<asmv3:trustInfo" passes. The character
  // after must end the name, so "assembly" does not match "assemblyIdentity".
  for (size_t at = xml.find(tag, from); at != std::string::npos; at = xml.find(tag, at + 1)) {
    size_t open = xml.rfind('<', at);
    bool prefixOnly = open != std::string::npos && xml.find_first_of(" \t\r\n>/", open) >= at;
    char after = at + tag.size() < xml.size() ? xml[at + tag.size()] : '\0';
    if (prefixOnly && (after == ' ' || after == '>' || after == '/' || after == '\t' || after == '\r' ||
                       after == '\n'))
      return open;
  }
  return std::string::npos;
}

std::string Attribute(const std::string &xml, size_t element, const std::string &name) {
  size_t end = xml.find('>', element);
  std::string tag = xml.substr(element, end == std::string::npos ? std::string::npos : end - element);
  // The leading space and the "=" keep "xmlns" from matching "xmlns:asmv3". They are also the 2
  // added below to reach the opening quote, which may be single or double.
  size_t at = tag.find(" " + name + "=");
  if (at == std::string::npos) return "<none>";
  at += name.size() + 2;
  char quote = tag[at];
  size_t close = tag.find(quote, at + 1);
  return close == std::string::npos ? "<unterminated>" : tag.substr(at + 1, close - at - 1);
}

// A DLL's own manifest is resource 2: the loader reads it when the DLL loads,
// and later Windows runs the code as invoked rather than guessing.
TEST_F(LoadedDll, ManifestAsksToRunAsInvoker) {
  std::vector<ULONG_PTR> names;
  EnumResourceNamesW(Library, MAKEINTRESOURCEW(24), CollectName, reinterpret_cast<LONG_PTR>(&names));
  ASSERT_EQ(1u, names.size()) << "manifests in the DLL";
  EXPECT_EQ(2u, names[0]);

  HRSRC found = FindResourceW(Library, MAKEINTRESOURCEW(2), MAKEINTRESOURCEW(24));
  ASSERT_TRUE(found != NULL);
  HGLOBAL loaded = LoadResource(Library, found);
  ASSERT_TRUE(loaded != NULL);
  const char *text = static_cast<const char *>(LockResource(loaded));
  ASSERT_TRUE(text != NULL);
  // The resource text need not end in a zero, so its length comes from SizeofResource.
  std::string xml(text, SizeofResource(Library, found));

  // Each search starts at the element found before it, which checks the order of the opening tags.
  // A miss yields npos, and searching from npos misses again.
  size_t assembly = FindElement(xml, "assembly", 0);
  size_t trustInfo = FindElement(xml, "trustInfo", assembly);
  size_t security = FindElement(xml, "security", trustInfo);
  size_t privileges = FindElement(xml, "requestedPrivileges", security);
  size_t level = FindElement(xml, "requestedExecutionLevel", privileges);
  // These must stop the test before Attribute is called, because its substr throws when the
  // position is npos.
  ASSERT_NE(std::string::npos, assembly) << xml;
  ASSERT_NE(std::string::npos, trustInfo) << xml;
  ASSERT_NE(std::string::npos, security) << xml;
  ASSERT_NE(std::string::npos, privileges) << xml;
  ASSERT_NE(std::string::npos, level) << xml;
  EXPECT_EQ("urn:schemas-microsoft-com:asm.v1", Attribute(xml, assembly, "xmlns"));
  // Windows reads the execution level only in this namespace.
  std::string trustNamespace = Attribute(xml, trustInfo, "xmlns");
  EXPECT_TRUE(trustNamespace == "urn:schemas-microsoft-com:asm.v3" ||
              trustNamespace == "urn:schemas-microsoft-com:asm.v2")
      << trustNamespace;
  EXPECT_EQ("asInvoker", Attribute(xml, level, "level"));
  std::string uiAccess = Attribute(xml, level, "uiAccess");
  EXPECT_TRUE(uiAccess == "<none>" || uiAccess == "false") << uiAccess;
  // The sizeof counts the literal's zero, so the search resumes 25 characters on, past the start
  // of the first element's name, and cannot find that one again.
  EXPECT_EQ(std::string::npos, FindElement(xml, "requestedExecutionLevel", level + sizeof "<requestedExecutionLevel"))
      << "a second level";
}

}  // namespace
