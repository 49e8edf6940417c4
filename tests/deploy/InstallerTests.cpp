// The installer as an administrator uses it, through msiexec in this Wine prefix: what an install
// writes, that the programs start from the Run values as at log-on, that an uninstall takes back
// exactly what the install added, and how versions replace each other.
#include <windows.h>

#include <msi.h>

#include <gtest/gtest.h>

#include "ProductVersion.h"
#include "SimControl.h"
#include "TestLib.h"
#include "TestTimeouts.h"

#include <set>
#include <string>
#include <vector>

namespace
{
const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t kServiceKey[] = L"Software\\Veskara eID";
const wchar_t* const kShipped[] = {L"canclient.exe",     L"tavRoCertProp.exe", L"tavRoUI.exe",
                                   L"tavrodiag.exe",     L"LICENSE.txt",       L"THIRD-PARTY-NOTICES.txt"};
// Run value name and program for each program that starts at log-on.
const struct
{
    const wchar_t* pszValue;
    const wchar_t* pszProgram;
} kRunValues[] = {{L"tavRoCertProp", L"tavRoCertProp.exe"}, {L"tavRoUI", L"tavRoUI.exe"}};
// The programs that report to the Application event log: the source's name is the program's.
const wchar_t kEventSources[] = L"System\\CurrentControlSet\\Services\\EventLog\\Application";
const wchar_t* const kEventSourcePrograms[] = {L"tavRoCertProp", L"tavRoUI"};
const wchar_t kOtherEventSource[] = L"System\\CurrentControlSet\\Services\\EventLog\\Application\\OtherVendorAgent";

std::wstring Installer(const char* pszRelative)
{
    return TestBinDir() + L"\\msi\\" + Utf8ToWide(pszRelative);
}

std::wstring ExpandEnvironment(const wchar_t* pszText)
{
    wchar_t szExpanded[MAX_PATH * 2] = {};
    ExpandEnvironmentStringsW(pszText, szExpanded, ARRAYSIZE(szExpanded));
    return szExpanded;
}

std::wstring InstallDir()
{
    return ExpandEnvironment(L"%ProgramFiles%\\Veskara eID\\tavRo");
}

DWORD Msiexec(const std::wstring& arguments)
{
    return RunProgram(ExpandEnvironment(L"%SystemRoot%\\system32\\msiexec.exe"), arguments + L" /qn",
                      TestTimeouts::kLongMs);
}

bool RegGetString(HKEY hRoot, const wchar_t* pszKey, const wchar_t* pszValue, std::wstring* pText, DWORD* pType)
{
    wchar_t szText[1024] = {};
    DWORD cb = sizeof(szText);
    if (RegGetValueW(hRoot, pszKey, pszValue, RRF_RT_ANY | RRF_NOEXPAND, pType, szText, &cb) != ERROR_SUCCESS)
        return false;
    *pText = szText;
    return true;
}

struct CInstalledProduct
{
    std::wstring code;
    std::wstring version;
};

// Every installed product of this installer's family (its upgrade code).
std::vector<CInstalledProduct> InstalledProducts()
{
    std::vector<CInstalledProduct> products;
    const std::wstring upgradeCode = Utf8ToWide(TAVRO_TEST_UPGRADE_CODE);
    wchar_t szCode[39];
    for (DWORD i = 0; MsiEnumRelatedProductsW(upgradeCode.c_str(), 0, i, szCode) == ERROR_SUCCESS; ++i)
    {
        wchar_t szVersion[64] = {};
        DWORD cch = ARRAYSIZE(szVersion);
        MsiGetProductInfoW(szCode, INSTALLPROPERTY_VERSIONSTRING, szVersion, &cch);
        products.push_back({szCode, szVersion});
    }
    return products;
}

void UninstallEveryCopy()
{
    for (const CInstalledProduct& product : InstalledProducts())
        Msiexec(L"/x " + product.code);
}

// What an installation could leave behind: the names of the files and folders on drive C: and of
// the keys and values of the machine's and the user's software and of the services. Folders and keys
// end in "\", values are "key\=name".
using CSnapshot = std::set<std::wstring>;

void AddFiles(const std::wstring& dir, CSnapshot* pSnapshot)
{
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileExW((dir + L"\\*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (hFind == INVALID_HANDLE_VALUE)
        return;
    do
    {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = dir + L"\\" + name;
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        {
            pSnapshot->insert(path);
            continue;
        }
        pSnapshot->insert(path + L"\\");
        // Scratch space of every process; what a program leaves there is not installed.
        if (_wcsicmp(name.c_str(), L"Temp") != 0)
            AddFiles(path, pSnapshot);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
}

void AddRegistry(HKEY hRoot, const std::wstring& path, const std::wstring& subKey, CSnapshot* pSnapshot)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(hRoot, subKey.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &hKey) != ERROR_SUCCESS)
        return;
    pSnapshot->insert(path + L"\\");
    wchar_t szName[16384];
    for (DWORD i = 0;; ++i)
    {
        DWORD cch = ARRAYSIZE(szName);
        if (RegEnumValueW(hKey, i, szName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        pSnapshot->insert(path + L"\\=" + szName);
    }
    std::vector<std::wstring> children;
    for (DWORD i = 0;; ++i)
    {
        DWORD cch = ARRAYSIZE(szName);
        if (RegEnumKeyExW(hKey, i, szName, &cch, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        children.push_back(szName);
    }
    RegCloseKey(hKey);
    for (const std::wstring& child : children)
        AddRegistry(hRoot, path + L"\\" + child, subKey + L"\\" + child, pSnapshot);
}

CSnapshot TakeSnapshot()
{
    CSnapshot snapshot;
    // Drive C: where a program or an installer writes: not the user's documents, which Wine links
    // to the Linux home folder.
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileExW(L"C:\\*", FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (hFind != INVALID_HANDLE_VALUE)
    {
        do
        {
            if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                snapshot.insert(std::wstring(L"C:\\") + data.cFileName);
        } while (FindNextFileW(hFind, &data));
        FindClose(hFind);
    }
    for (const wchar_t* pszDir : {L"%ProgramFiles%", L"%ProgramFiles(x86)%", L"%ProgramData%", L"%SystemRoot%",
                                  L"%PUBLIC%", L"%LOCALAPPDATA%"})
        AddFiles(ExpandEnvironment(pszDir), &snapshot);
    AddRegistry(HKEY_LOCAL_MACHINE, L"HKLM\\Software", L"Software", &snapshot);
    AddRegistry(HKEY_LOCAL_MACHINE, L"HKLM\\Services", L"System\\CurrentControlSet\\Services", &snapshot);
    AddRegistry(HKEY_CURRENT_USER, L"HKCU\\Software", L"Software", &snapshot);
    return snapshot;
}

const wchar_t kUninstallEntries[] = L"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{";

bool StartsWith(const std::wstring& text, const wchar_t* pszPrefix)
{
    return _wcsnicmp(text.c_str(), pszPrefix, wcslen(pszPrefix)) == 0;
}

// Windows Installer's own store: the cached package and the product's registration, including its
// entry in the installed apps.
bool IsInInstallerStore(const std::wstring& entry)
{
    for (const wchar_t* pszStore : {L"C:\\windows\\Installer\\", L"HKLM\\Software\\Classes\\Installer\\",
                                    L"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\", kUninstallEntries})
    {
        if (StartsWith(entry, pszStore))
            return true;
    }
    return false;
}

// The folders of that store and its empty keys stay once any package has been installed, as on every
// Windows machine; a product's entry in the installed apps does not.
bool IsInstallerStoreSkeleton(const std::wstring& entry)
{
    return entry.back() == L'\\' && IsInInstallerStore(entry) && !StartsWith(entry, kUninstallEntries);
}

void ExpectNothingLeftBehind(const CSnapshot& before, const CSnapshot& after)
{
    std::wstring added;
    for (const std::wstring& entry : after)
    {
        if (before.count(entry) == 0 && !IsInstallerStoreSkeleton(entry))
            added += L"\n  " + entry;
    }
    std::wstring removed;
    for (const std::wstring& entry : before)
    {
        if (after.count(entry) == 0)
            removed += L"\n  " + entry;
    }
    EXPECT_TRUE(added.empty()) << "left behind:" << WideToUtf8(added);
    EXPECT_TRUE(removed.empty()) << "removed, though not installed:" << WideToUtf8(removed);
}

// The files and Run values of an installed copy, as the administrator finds them.
void ExpectInstalled()
{
    std::set<std::wstring> files;
    CSnapshot snapshot;
    AddFiles(InstallDir(), &snapshot);
    for (const std::wstring& path : snapshot)
        files.insert(path.substr(InstallDir().size() + 1));
    EXPECT_EQ(std::set<std::wstring>(std::begin(kShipped), std::end(kShipped)), files);
    for (const wchar_t* pszName : kShipped)
    {
        EXPECT_EQ(ReadFileBytes(BinDir() + L"\\" + pszName), ReadFileBytes(InstallDir() + L"\\" + pszName))
            << WideToUtf8(pszName);
    }
    for (const auto& run : kRunValues)
    {
        std::wstring command;
        DWORD dwType = 0;
        EXPECT_TRUE(RegGetString(HKEY_LOCAL_MACHINE, kRunKey, run.pszValue, &command, &dwType)) << WideToUtf8(run.pszValue);
        EXPECT_EQ(DWORD(REG_SZ), dwType);
        // Quoted: the path holds spaces.
        EXPECT_EQ(L"\"" + InstallDir() + L"\\" + run.pszProgram + L"\"", command);
    }
}

// Starts what a Run value names, as the shell does at log-on: the quoted program, no arguments.
bool StartFromRunValue(const wchar_t* pszValue, CChildProcess* pProcess)
{
    std::wstring command;
    DWORD dwType = 0;
    if (!RegGetString(HKEY_LOCAL_MACHINE, kRunKey, pszValue, &command, &dwType) || command.size() < 2 ||
        command.front() != L'"' || command.back() != L'"')
        return false;
    return pProcess->Start(command.substr(1, command.size() - 2));
}

class CInstallerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        UninstallEveryCopy();
        // Running the programs touches the user's state: the middleware's key, the "MY" store, the
        // card world. That state is there before the snapshot, as on a machine in use, so that the
        // snapshot shows what the installer leaves.
        ASSERT_TRUE(RegSetDword(HKEY_CURRENT_USER, kServiceKey, L"DeployTestMarker", 1));
        RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, L"DeployTestMarker");
        ListMyCertificates();
        ASSERT_EQ(ERROR_SUCCESS, SimReset());
        // A machine's Run key holds other programs' values; an uninstall must leave them (and the key).
        ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, kRunKey, L"OtherVendorAgent", L"\"C:\\Other\\agent.exe\""));
        // So does the Application log, with other programs' event sources.
        ASSERT_TRUE(RegSetString(HKEY_LOCAL_MACHINE, kOtherEventSource, L"EventMessageFile", L"C:\\Other\\agent.exe"));
        for (const char* pszInstaller : {TAVRO_TEST_MSI_CURRENT, TAVRO_TEST_MSI_REBUILD, TAVRO_TEST_MSI_NEXT})
        {
            ASSERT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(Installer(pszInstaller).c_str()))
                << pszInstaller << " is missing: wixl was not found when the build was configured";
        }
        m_before = TakeSnapshot();
    }

    void TearDown() override
    {
        UninstallEveryCopy();
        RegDeleteValueIfAny(HKEY_LOCAL_MACHINE, kRunKey, L"OtherVendorAgent");
        RegDeleteTreeIfAny(HKEY_LOCAL_MACHINE, kOtherEventSource);
    }

    CSnapshot m_before;
};
}  // namespace

TEST_F(CInstallerTest, InstallStartsAtLogOnAndUninstallTakesBackExactlyWhatItAdded)
{
    ASSERT_EQ(0u, Msiexec(L"/i \"" + Installer(TAVRO_TEST_MSI_CURRENT) + L"\""));
    ExpectInstalled();
    // Nothing registered but the files, their folders and the Run values (and the product's
    // registration in Windows Installer's own store); nothing changed or removed.
    const CSnapshot installed = TakeSnapshot();
    const std::wstring vendorDir = ExpandEnvironment(L"%ProgramFiles%\\Veskara eID\\");
    std::set<std::wstring> expected = {vendorDir, InstallDir() + L"\\"};
    for (const wchar_t* pszName : kShipped)
        expected.insert(InstallDir() + L"\\" + pszName);
    for (const auto& run : kRunValues)
        expected.insert(L"HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\=" + std::wstring(run.pszValue));
    // The machine's own spelling of the log's key (Windows: EventLog, Wine: Eventlog).
    std::wstring sources = L"HKLM\\Services\\EventLog\\Application\\";
    for (const std::wstring& entry : m_before)
    {
        if (_wcsicmp(entry.c_str(), sources.c_str()) == 0)
            sources = entry;
    }
    for (const wchar_t* pszSource : kEventSourcePrograms)
    {
        const std::wstring key = sources + pszSource;
        expected.insert({key + L"\\", key + L"\\=EventMessageFile", key + L"\\=TypesSupported"});
    }
    std::set<std::wstring> added;
    for (const std::wstring& entry : installed)
    {
        if (m_before.count(entry) == 0 && !IsInInstallerStore(entry))
            added.insert(entry);
    }
    EXPECT_EQ(expected, added);
    for (const std::wstring& entry : m_before)
        EXPECT_EQ(1u, installed.count(entry)) << "removed by the install: " << WideToUtf8(entry);
    const std::vector<CInstalledProduct> products = InstalledProducts();
    ASSERT_EQ(1u, products.size());
    EXPECT_EQ(Utf8ToWide(TAVRO_VERSION_STRING), products[0].version);
    // The install itself starts nothing: the programs come up at the next log-on.
    EXPECT_EQ(nullptr, FindWindowW(L"tavRoCertProp", L"tavRoCertProp"));
    EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, kServiceKey, L"SrvAccess"));

    CChildProcess agent;
    CChildProcess service;
    ASSERT_TRUE(StartFromRunValue(L"tavRoCertProp", &agent));
    ASSERT_TRUE(StartFromRunValue(L"tavRoUI", &service));
    EXPECT_NE(nullptr, WaitForWindow(L"tavRoCertProp", L"tavRoCertProp", TestTimeouts::kLongMs));
    EXPECT_TRUE(WaitFor([] { return RegValueExists(HKEY_CURRENT_USER, kServiceKey, L"SrvAccess"); },
                        TestTimeouts::kActionMs));
    EXPECT_EQ(0u, RunProgram(InstallDir() + L"\\canclient.exe", L"CACHE \"Reader 0\" 123456", TestTimeouts::kLongMs));

    // As an administrator stops them before removing: taskkill without /F asks each program's window
    // to close, and both end in order.
    const std::wstring taskkill = ExpandEnvironment(L"%SystemRoot%\\system32\\taskkill.exe");
    EXPECT_EQ(0u, RunProgram(taskkill, L"/IM tavRoCertProp.exe", TestTimeouts::kLongMs));
    EXPECT_EQ(0u, RunProgram(taskkill, L"/IM tavRoUI.exe", TestTimeouts::kLongMs));
    DWORD dwExitCode = 0xFFFFFFFF;
    EXPECT_TRUE(agent.WaitExit(TestTimeouts::kActionMs, &dwExitCode));
    EXPECT_EQ(0u, dwExitCode);
    dwExitCode = 0xFFFFFFFF;
    EXPECT_TRUE(service.WaitExit(TestTimeouts::kActionMs, &dwExitCode));
    EXPECT_EQ(0u, dwExitCode);

    ASSERT_EQ(0u, Msiexec(L"/x \"" + Installer(TAVRO_TEST_MSI_CURRENT) + L"\""));
    EXPECT_TRUE(InstalledProducts().empty());
    ExpectNothingLeftBehind(m_before, TakeSnapshot());
}

// Windows Installer compares versions by their first three fields; a newer copy is never replaced
// by an older one.
TEST_F(CInstallerTest, AMajorUpgradeReplacesTheInstalledCopyAndNeverGoesBack)
{
    const struct
    {
        const char* pszFirst;
        const char* pszSecond;
        bool bSecondInstalls;
        const char* pszVersionAfter;
    } cases[] = {
        {TAVRO_TEST_MSI_CURRENT, TAVRO_TEST_MSI_NEXT, true, TAVRO_TEST_NEXT_VERSION},
        {TAVRO_TEST_MSI_CURRENT, TAVRO_TEST_MSI_REBUILD, true, TAVRO_VERSION_STRING},
        {TAVRO_TEST_MSI_NEXT, TAVRO_TEST_MSI_CURRENT, false, TAVRO_TEST_NEXT_VERSION},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.pszFirst) + " then " + c.pszSecond);
        ASSERT_EQ(0u, Msiexec(L"/i \"" + Installer(c.pszFirst) + L"\""));
        const std::vector<CInstalledProduct> first = InstalledProducts();
        ASSERT_EQ(1u, first.size());

        const DWORD dwResult = Msiexec(L"/i \"" + Installer(c.pszSecond) + L"\"");
        const std::vector<CInstalledProduct> after = InstalledProducts();
        ASSERT_EQ(1u, after.size());
        EXPECT_EQ(Utf8ToWide(c.pszVersionAfter), after[0].version);
        if (c.bSecondInstalls)
        {
            EXPECT_EQ(0u, dwResult);
            EXPECT_NE(first[0].code, after[0].code);
        }
        else
        {
            EXPECT_EQ(DWORD(ERROR_INSTALL_FAILURE), dwResult);
            EXPECT_EQ(first[0].code, after[0].code);
        }
        ExpectInstalled();

        ASSERT_EQ(0u, Msiexec(L"/x " + after[0].code));
        ExpectNothingLeftBehind(m_before, TakeSnapshot());
    }
}

// What an administrator's tools read once the product is installed: the installed-apps entry, the event
// sources, the detection rule (the installed file's version) and the uninstall command that needs no MSI
// file (the entry's own, which names the product code).
TEST_F(CInstallerTest, InstalledAppsEntryEventSourcesDetectionAndUninstallWithoutThePackage)
{
    ASSERT_EQ(0u, Msiexec(L"/i \"" + Installer(TAVRO_TEST_MSI_CURRENT) + L"\""));
    const std::vector<CInstalledProduct> products = InstalledProducts();
    ASSERT_EQ(1u, products.size());
    const std::wstring entry = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + products[0].code;

    std::wstring text;
    DWORD dwType = 0;
    const struct
    {
        const wchar_t* pszValue;
        std::wstring expected;
    } strings[] = {
        {L"DisplayName", L"Veskara eID background programs"},
        {L"DisplayVersion", Utf8ToWide(TAVRO_VERSION_STRING)},
        {L"Publisher", L"Veskara"},
        {L"Contact", Utf8ToWide(TAVRO_TEST_CONTACT)},
        {L"HelpLink", Utf8ToWide(TAVRO_TEST_HELP_LINK)},
        {L"URLInfoAbout", Utf8ToWide(TAVRO_TEST_ABOUT_LINK)},
        {L"InstallLocation", InstallDir() + L"\\"},
    };
    for (const auto& expected : strings)
    {
        EXPECT_TRUE(RegGetString(HKEY_LOCAL_MACHINE, entry.c_str(), expected.pszValue, &text, &dwType))
            << WideToUtf8(expected.pszValue);
        EXPECT_EQ(expected.expected, text) << WideToUtf8(expected.pszValue);
    }
    // The size (KB) is the package's ARPSIZE, the files' size (the package tests check it). Windows
    // Installer writes EstimatedSize from its own costing; Wine's writes 0 there and ARPSIZE as Size.
    EXPECT_TRUE(RegGetString(HKEY_LOCAL_MACHINE, entry.c_str(), L"Size", &text, &dwType));
    DWORD cbFiles = 0;
    for (const wchar_t* pszName : kShipped)
        cbFiles += static_cast<DWORD>(ReadFileBytes(BinDir() + L"\\" + pszName).size());
    EXPECT_EQ(std::to_wstring((cbFiles + 1023) / 1024), text);
    // The icon: Windows Installer keeps a copy of the package's icon for the entry.
    wchar_t szIcon[MAX_PATH] = {};
    DWORD cchIcon = ARRAYSIZE(szIcon);
    EXPECT_EQ(DWORD(ERROR_SUCCESS),
              MsiGetProductInfoW(products[0].code.c_str(), INSTALLPROPERTY_PRODUCTICON, szIcon, &cchIcon));
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(szIcon)) << WideToUtf8(szIcon);

    // Each program is the event source of its events and holds their texts.
    for (const wchar_t* pszSource : kEventSourcePrograms)
    {
        SCOPED_TRACE(WideToUtf8(pszSource));
        const std::wstring key = std::wstring(kEventSources) + L"\\" + pszSource;
        EXPECT_TRUE(RegGetString(HKEY_LOCAL_MACHINE, key.c_str(), L"EventMessageFile", &text, &dwType));
        EXPECT_EQ(DWORD(REG_EXPAND_SZ), dwType);
        EXPECT_EQ(InstallDir() + L"\\" + pszSource + L".exe", text);
        DWORD dwTypes = 0;
        EXPECT_TRUE(RegGetDword(HKEY_LOCAL_MACHINE, key, L"TypesSupported", &dwTypes));
        EXPECT_EQ(DWORD(EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE), dwTypes);
    }

    // The detection rule: the installed agent's file version, as Windows Installer reads it, is the
    // product's.
    wchar_t szFileVersion[64] = {};
    DWORD cchFileVersion = ARRAYSIZE(szFileVersion);
    EXPECT_EQ(DWORD(ERROR_SUCCESS), MsiGetFileVersionW((InstallDir() + L"\\tavRoCertProp.exe").c_str(), szFileVersion,
                                                       &cchFileVersion, nullptr, nullptr));
    EXPECT_EQ(Utf8ToWide(TAVRO_FILE_VERSION_STRING), szFileVersion);

    // The entry's own uninstall command, quiet: no package file is needed.
    ASSERT_TRUE(RegGetString(HKEY_LOCAL_MACHINE, entry.c_str(), L"UninstallString", &text, &dwType));
    EXPECT_NE(std::wstring::npos, text.find(products[0].code)) << WideToUtf8(text);
    const size_t space = text.find(L' ');
    ASSERT_NE(std::wstring::npos, space) << WideToUtf8(text);
    EXPECT_EQ(0, _wcsicmp(text.substr(0, space).c_str(), L"MsiExec.exe")) << WideToUtf8(text);
    EXPECT_EQ(0u, Msiexec(text.substr(space + 1)));
    EXPECT_TRUE(InstalledProducts().empty());
    ExpectNothingLeftBehind(m_before, TakeSnapshot());
}
