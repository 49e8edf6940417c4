// build\bin as an administrator receives it: exactly the shipped programs, each with its version
// resource and its manifest (both with the build's version), linked terminal-server aware and without
// debug information inside.
#include <windows.h>

#include <gtest/gtest.h>

#include "ProductVersion.h"
#include "TestLib.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace
{
// The four program files every test below loops over; a program added here must also pass the
// version resource, PE-flag and manifest checks, and the exact-contents check in
// BinHoldsExactlyWhatShips.
const wchar_t* const kShipped[] = {L"canclient.exe", L"tavRoCertProp.exe", L"tavRoUI.exe", L"tavrodiag.exe"};

// Lists only the entries directly inside dir, without recursing. A folder gets a trailing
// backslash, so a stray subfolder shows up in a set comparison apart from any file of the same
// name. A missing or unreadable folder yields an empty set rather than an error.
std::set<std::wstring> FileNamesIn(const std::wstring& dir)
{
    std::set<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((dir + L"\\*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return names;
    do
    {
        const std::wstring name = data.cFileName;
        // The "." and ".." entries that a folder search returns are dropped, so the set holds real
        // entries only.
        if (name != L"." && name != L"..")
            names.insert((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? name + L"\\" : name);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return names;
}

// Reads one string value from the StringFileInfo table named 040904B0 only, so strings stored
// under another table read as empty. An absent or zero-length value gives an empty string. The
// code treats cch as counting the terminating null and drops it: a value of five visible
// characters reported with cch 6 gives five characters.
std::wstring VersionString(const std::vector<BYTE>& info, const std::wstring& name)
{
    void* pv = nullptr;
    UINT cch = 0;
    const std::wstring path = L"\\StringFileInfo\\040904B0\\" + name;
    if (!VerQueryValueW(info.data(), path.c_str(), &pv, &cch) || cch == 0)
        return std::wstring();
    return std::wstring(static_cast<const wchar_t*>(pv), cch - 1);
}

// The headers and section names of a PE file, read as bytes (what the loader never reports).
struct CPeFile
{
    // True only once the DOS header, the NT headers and every section header fitted inside the
    // file; when false, the other fields may hold whatever was read before the stop.
    bool bValid = false;
    IMAGE_FILE_HEADER fileHeader = {};
    // Copied from the 64-bit optional header; the terminal-server-aware bit is tested from here.
    WORD wDllCharacteristics = 0;
    // Section names in file order; a "/n" name is replaced by the long name from the string table
    // when that can be found.
    std::vector<std::string> sections;
};

// Reads the whole file into memory and copies each header out with memcpy, so an unaligned offset
// never leads to a misaligned read. Only PE32+ images pass: a 32-bit build fails the magic check
// and leaves bValid false. Each copy is checked against the file size first.
CPeFile ReadPeFile(const std::wstring& path)
{
    CPeFile pe;
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    if (bytes.size() < sizeof(IMAGE_DOS_HEADER))
        return pe;
    IMAGE_DOS_HEADER dos;
    memcpy(&dos, bytes.data(), sizeof(dos));
    // e_lfanew gives the file offset of the NT headers.
    const size_t ntOffset = static_cast<size_t>(dos.e_lfanew);
    if (dos.e_magic != IMAGE_DOS_SIGNATURE || ntOffset + sizeof(IMAGE_NT_HEADERS64) > bytes.size())
        return pe;
    IMAGE_NT_HEADERS64 nt;
    memcpy(&nt, bytes.data() + ntOffset, sizeof(nt));
    if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return pe;
    pe.fileHeader = nt.FileHeader;
    pe.wDllCharacteristics = nt.OptionalHeader.DllCharacteristics;

    // Names longer than eight characters ("/4") point into the string table after the symbols.
    const size_t stringTable = pe.fileHeader.PointerToSymbolTable + size_t(pe.fileHeader.NumberOfSymbols) * 18;
    // Section headers start right after the optional header, whose size comes from
    // SizeOfOptionalHeader rather than from sizeof, so an optional header of any size is stepped
    // over correctly.
    size_t offset = ntOffset + offsetof(IMAGE_NT_HEADERS64, OptionalHeader) + pe.fileHeader.SizeOfOptionalHeader;
    for (WORD i = 0; i < pe.fileHeader.NumberOfSections; ++i, offset += sizeof(IMAGE_SECTION_HEADER))
    {
        // A section table cut short by the end of the file returns with bValid still false, so the
        // caller's ASSERT fails.
        if (offset + sizeof(IMAGE_SECTION_HEADER) > bytes.size())
            return pe;
        IMAGE_SECTION_HEADER section;
        memcpy(&section, bytes.data() + offset, sizeof(section));
        const char* pszShort = reinterpret_cast<const char*>(section.Name);
        // A short name that fills all eight bytes has no terminating null, so strnlen caps the
        // length at IMAGE_SIZEOF_SHORT_NAME.
        std::string name(pszShort, strnlen(pszShort, IMAGE_SIZEOF_SHORT_NAME));
        // A name such as "/4" holds a decimal offset into the string table. Without a symbol table
        // the literal "/4" is kept.
        if (name.size() > 1 && name[0] == '/' && pe.fileHeader.PointerToSymbolTable != 0)
        {
            // stringTable is the symbol table's offset plus 18 bytes per COFF symbol record: 10
            // symbols at 0x1000 put it at 0x10B4, and "/4" then reads from 0x10B8. An offset
            // beyond the file keeps the short form.
            const size_t at = stringTable + strtoul(name.c_str() + 1, nullptr, 10);
            if (at < bytes.size())
            {
                const char* pszLong = reinterpret_cast<const char*>(bytes.data() + at);
                // The length is bounded by the bytes left in the file, so an unterminated name at
                // the very end stops at the end of the file.
                name.assign(pszLong, strnlen(pszLong, bytes.size() - at));
            }
        }
        pe.sections.push_back(name);
    }
    pe.bValid = true;
    return pe;
}

// Maps the image as data and image resource only, so none of its code runs and none of its imports
// load. It takes manifest resource ID 1, the ID used for an executable's own manifest. A load
// failure or a missing manifest gives an empty string.
std::string ManifestOf(const std::wstring& path)
{
    HMODULE hModule = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!hModule)
        return std::string();
    std::string manifest;
    HRSRC hManifest = FindResourceW(hModule, MAKEINTRESOURCEW(1), RT_MANIFEST);
    if (hManifest)
        manifest.assign(static_cast<const char*>(LockResource(LoadResource(hModule, hManifest))),
                        SizeofResource(hModule, hManifest));
    // The locked pointer is valid only while the module is loaded, so the bytes are copied into
    // manifest before FreeLibrary.
    FreeLibrary(hModule);
    return manifest;
}
}  // namespace

TEST(ShippedPrograms, BinHoldsExactlyWhatShips)
{
    // Comparing whole sets fails on any extra entry as well as on a missing one, for example a
    // leftover .pdb file or a subfolder.
    std::set<std::wstring> expected(std::begin(kShipped), std::end(kShipped));
    expected.insert({L"LICENSE.txt", L"THIRD-PARTY-NOTICES.txt"});
    EXPECT_EQ(expected, FileNamesIn(BinDir()));
    // The simulator files are only required to be present in the separate sim folder, which may
    // hold other files as well.
    for (const wchar_t* pszName : {L"winscard.dll", L"ncrypt.dll", L"simctl.exe"})
        EXPECT_EQ(1u, FileNamesIn(SimBinDir()).count(pszName)) << pszName;
}

TEST(ShippedPrograms, VersionResourceFromTheProjectVersion)
{
    const std::wstring version = Utf8ToWide(TAVRO_VERSION_STRING);
    for (const wchar_t* pszName : kShipped)
    {
        SCOPED_TRACE(pszName);
        const std::wstring path = BinDir() + L"\\" + pszName;
        const DWORD cb = GetFileVersionInfoSizeW(path.c_str(), nullptr);
        // A size of 0 means the file has no version resource at all.
        ASSERT_GT(cb, 0u);
        std::vector<BYTE> info(cb);
        ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, cb, info.data()));

        VS_FIXEDFILEINFO* pFixed = nullptr;
        UINT cbFixed = 0;
        ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cbFixed));
        // MAKELONG(low, high) puts the major number in the high word, so version 2.5 gives
        // 0x00020005. The LS word holds patch in the high half and build in the low half.
        EXPECT_EQ(DWORD(MAKELONG(TAVRO_VERSION_MINOR, TAVRO_VERSION_MAJOR)), pFixed->dwFileVersionMS);
        EXPECT_EQ(DWORD(MAKELONG(TAVRO_VERSION_BUILD, TAVRO_VERSION_PATCH)), pFixed->dwFileVersionLS);
        // The fixed product version must equal the fixed file version in both halves.
        EXPECT_EQ(pFixed->dwFileVersionMS, pFixed->dwProductVersionMS);
        EXPECT_EQ(pFixed->dwFileVersionLS, pFixed->dwProductVersionLS);
        EXPECT_EQ(DWORD(VFT_APP), pFixed->dwFileType);

        EXPECT_EQ(L"Veskara", VersionString(info, L"CompanyName"));
        EXPECT_EQ(L"Veskara eID", VersionString(info, L"ProductName"));
        EXPECT_EQ(version, VersionString(info, L"ProductVersion"));
        EXPECT_EQ(version + L"." + std::to_wstring(TAVRO_VERSION_BUILD), VersionString(info, L"FileVersion"));
        EXPECT_EQ(pszName, VersionString(info, L"OriginalFilename"));
        // InternalName is the file name without its last four characters, ".exe": "tavRoUI.exe"
        // gives "tavRoUI".
        EXPECT_EQ(std::wstring(pszName).substr(0, wcslen(pszName) - 4), VersionString(info, L"InternalName"));
        // Only a product-name prefix followed by a space is required; the rest of the description
        // may differ between programs.
        EXPECT_NE(std::wstring::npos, VersionString(info, L"FileDescription").find(L"Veskara eID "));
        // find returns 0 only when the text starts with the prefix; an absent value reads as
        // empty, gives npos and fails.
        EXPECT_EQ(0u, VersionString(info, L"LegalCopyright").find(L"Copyright (C) "));
    }
}

TEST(ShippedPrograms, TerminalServerAwareAndStrippedWithTheDebugInformationApart)
{
    for (const wchar_t* pszName : kShipped)
    {
        SCOPED_TRACE(pszName);
        const CPeFile pe = ReadPeFile(BinDir() + L"\\" + pszName);
        ASSERT_TRUE(pe.bValid);
        // The flag sits in DllCharacteristics even for an executable, and it is set by the
        // linker's terminal-server-aware option.
        EXPECT_NE(0, pe.wDllCharacteristics & IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE);
        // Zero symbols means no COFF symbol table remains in the image; long section names then
        // cannot be resolved and stay in the "/n" form.
        EXPECT_EQ(0u, pe.fileHeader.NumberOfSymbols);
        // rfind(".debug", 0) returns 0 only for a name that begins with ".debug", so any such
        // section fails the check.
        for (const std::string& section : pe.sections)
            EXPECT_NE(0u, section.rfind(".debug", 0)) << section;
#ifndef _MSC_VER
        // MinGW: the debug information sits in build\symbols, named in a debug link.
        EXPECT_NE(pe.sections.end(), std::find(pe.sections.begin(), pe.sections.end(), ".gnu_debuglink"));
        // The separate debug file lives one level above bin, in symbols, named after the program
        // plus ".debug", for example symbols\tavRoUI.exe.debug.
        const std::wstring debugFile = BinDir() + L"\\..\\symbols\\" + pszName + L".debug";
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(debugFile.c_str())) << debugFile;
#endif
    }
}

TEST(ShippedPrograms, ManifestsKeepAsInvokerAndDeclareWindows10AndPerMonitorDpiWithTheBuildsVersion)
{
    for (const wchar_t* pszName : kShipped)
    {
        SCOPED_TRACE(pszName);
        const std::string manifest = ManifestOf(BinDir() + L"\\" + pszName);
        // An empty string means the image did not load or has no manifest resource 1.
        ASSERT_FALSE(manifest.empty());
        // The program name without ".exe", converted to UTF-8 because the manifest is searched as
        // raw bytes.
        const std::string name = WideToUtf8(std::wstring(pszName).substr(0, wcslen(pszName) - 4));
        // The identity must match byte for byte, including attribute order, spacing and the
        // self-closing tag. It combines a fixed prefix, the program name,
        // TAVRO_FILE_VERSION_STRING and the amd64 architecture.
        const std::string identity = "<assemblyIdentity type=\"win32\" name=\"Veskara.eID." + name + "\" version=\"" +
                                     TAVRO_FILE_VERSION_STRING + "\" processorArchitecture=\"amd64\"/>";
        // Each piece is searched for as a plain substring, so whitespace and quoting in the
        // manifest must be exactly as written here.
        for (const std::string& part : {
                 identity,
                 std::string("level=\"asInvoker\""),
                 std::string("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"),
                 std::string(">PerMonitorV2, PerMonitor</dpiAwareness>"),
                 std::string(">true/pm</dpiAware>"),
             })
            EXPECT_NE(std::string::npos, manifest.find(part)) << part;
        // Only the program with a dialog asks for version 6 of the common controls.
        EXPECT_EQ(name == "tavRoUI", manifest.find("Microsoft.Windows.Common-Controls") != std::string::npos);
    }
}
