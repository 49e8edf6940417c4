/*
 * Builds the plain-text appendix that --report adds for a support case. It lists the versions of
 * the shipped programs beside tavrodiag, the image and version of each running program, the Run
 * values, and the settings in HKLM and HKCU. It ends with the last part of each program's current
 * and old debug log. SupportAppendix only reads. WriteReportFile writes a given text as UTF-8 in
 * one write, replacing any file of that name.
 */
#include "SupportReport.h"

#include "DebugLog.h"
#include "Handles.h"
#include "ProductVersion.h"
#include "ProductNames.h"
#include "TextConv.h"

#include <vector>

namespace
{
const wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Looked for in tavrodiag's own folder, whether or not they run.
const wchar_t* const kShippedPrograms[] = {L"tavRoCertProp.exe", L"tavRoUI.exe", L"canclient.exe", L"tavrodiag.exe"};
// Of each log file, at most this much from its end.
constexpr DWORD kLogTailBytes = 32 * 1024;

void Add(std::wstring* pText, const std::wstring& line)
{
    *pText += line + L"\r\n";
}

// "1.0.0.0", or why there is none.
std::wstring FileVersion(const std::wstring& path)
{
    // Tested first, so a missing file reads "not found" rather than "no version resource".
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return L"not found";
    const DWORD cb = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    std::vector<BYTE> info(cb);
    VS_FIXEDFILEINFO* pFixed = nullptr;
    UINT cbFixed = 0;
    if (cb == 0 || !GetFileVersionInfoW(path.c_str(), 0, cb, info.data()) ||
        !VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&pFixed), &cbFixed) || pFixed == nullptr)
        return L"no version resource";
    return std::to_wstring(HIWORD(pFixed->dwFileVersionMS)) + L"." + std::to_wstring(LOWORD(pFixed->dwFileVersionMS)) +
           L"." + std::to_wstring(HIWORD(pFixed->dwFileVersionLS)) + L"." +
           std::to_wstring(LOWORD(pFixed->dwFileVersionLS));
}

std::wstring ProcessImage(DWORD dwPid)
{
    // Empty when the process cannot be opened or its path not read; afterwards cch holds the
    // path's length.
    CKernelHandle hProcess(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwPid));
    wchar_t szPath[MAX_PATH * 2] = {};
    DWORD cch = ARRAYSIZE(szPath);
    if (!hProcess || !QueryFullProcessImageNameW(hProcess.Get(), 0, szPath, &cch))
        return std::wstring();
    return std::wstring(szPath, cch);
}

// A value as "REG_DWORD 1", "REG_SZ "text"", "missing", or its type and size for anything else.
std::wstring ValueWords(HKEY hRoot, const wchar_t* pszKey, const wchar_t* pszValue)
{
    CRegKeyHandle hKey;
    if (RegOpenKeyExW(hRoot, pszKey, 0, KEY_QUERY_VALUE, hKey.Put()) != ERROR_SUCCESS)
        return L"missing (no key)";
    BYTE rgb[1024] = {};
    // One wchar_t is held back, so the zeroed buffer always ends in a zero after a string is read.
    // Values too large for it come back as unreadable, with their error code.
    DWORD cb = sizeof(rgb) - sizeof(wchar_t);
    DWORD dwType = 0;
    const LONG lResult = RegQueryValueExW(hKey.Get(), pszValue, nullptr, &dwType, rgb, &cb);
    if (lResult == ERROR_FILE_NOT_FOUND)
        return L"missing";
    if (lResult != ERROR_SUCCESS)
        return L"unreadable (error " + std::to_wstring(lResult) + L")";
    // Only exactly four bytes count as a DWORD; other sizes fall through to the type-and-size
    // line.
    if (dwType == REG_DWORD && cb == sizeof(DWORD))
        return L"REG_DWORD " + std::to_wstring(*reinterpret_cast<const DWORD*>(rgb));
    if (dwType == REG_SZ || dwType == REG_EXPAND_SZ)
    {
        const wchar_t* pszText = reinterpret_cast<const wchar_t*>(rgb);
        return std::wstring(dwType == REG_SZ ? L"REG_SZ \"" : L"REG_EXPAND_SZ \"") +
               std::wstring(pszText, wcsnlen(pszText, cb / sizeof(wchar_t))) + L"\"";
    }
    return L"type " + std::to_wstring(dwType) + L", " + std::to_wstring(cb) + L" bytes";
}

// The end of a log file, from the start of a line; empty when there is no file.
std::wstring LogTail(const std::wstring& path, std::wstring* pWords)
{
    // Sharing read, write and delete lets the tail be read while a program still has its log open.
    CFileHandle hFile(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size = {};
    if (!hFile || !GetFileSizeEx(hFile.Get(), &size))
    {
        *pWords = L"none";
        return std::wstring();
    }
    // A 100000-byte file gives cbTail 32768 and a start at byte 67232. A file of 32 KiB or less is
    // read whole, from byte 0.
    const LONGLONG cbTail = size.QuadPart > kLogTailBytes ? kLogTailBytes : size.QuadPart;
    LARGE_INTEGER at = {};
    at.QuadPart = size.QuadPart - cbTail;
    std::string bytes(static_cast<size_t>(cbTail), '\0');
    DWORD cbRead = 0;
    if (!SetFilePointerEx(hFile.Get(), at, nullptr, FILE_BEGIN) ||
        !ReadFile(hFile.Get(), &bytes[0], static_cast<DWORD>(bytes.size()), &cbRead, nullptr))
    {
        *pWords = L"unreadable";
        return std::wstring();
    }
    bytes.resize(cbRead);
    // Only a tail that starts mid-file is cut back to its first line start. When it holds no
    // newline at all, the whole tail is dropped.
    if (at.QuadPart > 0)
    {
        const size_t lineStart = bytes.find('\n');
        bytes.erase(0, lineStart == std::string::npos ? bytes.size() : lineStart + 1);
    }
    *pWords = std::to_wstring(size.QuadPart) + L" bytes" +
              (at.QuadPart > 0 ? L", the last " + std::to_wstring(bytes.size()) + L" follow" : std::wstring());
    return Utf8ToWide(bytes);
}
}  // namespace

std::wstring SupportAppendix(DWORD dwAgentPid, DWORD dwServicePid)
{
    std::wstring text;
    Add(&text, L"");
    Add(&text, L"Programs");
    wchar_t szSelf[MAX_PATH * 2] = {};
    const DWORD cchSelf = GetModuleFileNameW(nullptr, szSelf, ARRAYSIZE(szSelf));
    std::wstring folder(szSelf, cchSelf);
    // Keeps the path up to and including its last backslash. With no backslash, npos plus one is 0
    // and the folder is empty.
    folder = folder.substr(0, folder.find_last_of(L'\\') + 1);
    Add(&text, L"  tavrodiag " + Utf8ToWide(TAVRO_VERSION_STRING) + L", in " + folder);
    for (const wchar_t* pszProgram : kShippedPrograms)
        Add(&text, L"  " + folder + pszProgram + L": " + FileVersion(folder + pszProgram));
    const struct
    {
        const wchar_t* pszName;
        DWORD dwPid;
    } running[] = {{L"tavRoCertProp", dwAgentPid}, {L"tavRoUI", dwServicePid}};
    for (const auto& program : running)
    {
        // A pid of 0 is printed as not running, so neither an image nor a version is asked for.
        const std::wstring image = program.dwPid != 0 ? ProcessImage(program.dwPid) : std::wstring();
        if (program.dwPid == 0)
            Add(&text, std::wstring(L"  ") + program.pszName + L" runs: no");
        else
            Add(&text, std::wstring(L"  ") + program.pszName + L" runs: process " + std::to_wstring(program.dwPid) +
                           L", " + (image.empty() ? L"its file unknown" : image + L", " + FileVersion(image)));
    }

    Add(&text, L"");
    Add(&text, L"Run values");
    // Each value is shown under both HKLM and HKCU, whether or not it exists there.
    for (const wchar_t* pszValue : {L"tavRoCertProp", L"tavRoUI"})
    {
        Add(&text, std::wstring(L"  HKLM\\") + kRunKey + L"\\" + pszValue + L": " +
                       ValueWords(HKEY_LOCAL_MACHINE, kRunKey, pszValue));
        Add(&text, std::wstring(L"  HKCU\\") + kRunKey + L"\\" + pszValue + L": " +
                       ValueWords(HKEY_CURRENT_USER, kRunKey, pszValue));
    }

    Add(&text, L"");
    Add(&text, L"Settings");
    Add(&text, std::wstring(L"  HKLM\\") + ProductNames::kPolicyKey + L"\\" + kDebugLogValue + L": " +
                   ValueWords(HKEY_LOCAL_MACHINE, ProductNames::kPolicyKey, kDebugLogValue));
    Add(&text, std::wstring(L"  HKCU\\") + ProductNames::kPolicyKey + L"\\" + kDebugLogValue + L": " +
                   ValueWords(HKEY_CURRENT_USER, ProductNames::kPolicyKey, kDebugLogValue));
    for (const wchar_t* pszValue : {ServiceRegistry::kDisablePaceUI, ServiceRegistry::kSrvAccess})
        Add(&text, std::wstring(L"  HKCU\\") + ServiceRegistry::kServiceKey + L"\\" + pszValue + L": " +
                       ValueWords(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, pszValue));
    Add(&text, std::wstring(L"  HKCU\\") + ServiceRegistry::kLanguagesKey + L"\\" + ServiceRegistry::kSelected + L": " +
                   ValueWords(HKEY_CURRENT_USER, ServiceRegistry::kLanguagesKey, ServiceRegistry::kSelected) +
                   L" (" + std::to_wstring(ServiceRegistry::kNationalLanguageSelected) +
                   L" shows the CAN dialog in Romanian, anything else in English)");

    for (const wchar_t* pszProgram : {L"tavRoCertProp", L"tavRoUI"})
    {
        const std::wstring path = DebugLogFilePath(pszProgram);
        // The path's last four characters are replaced by ".old.log", so "x.log" gives
        // "x.old.log". The old log is listed before the current one.
        for (const std::wstring& file : {path.substr(0, path.size() - 4) + L".old.log", path})
        {
            std::wstring words;
            // With an empty path no file is opened, and both entries read "no profile folder".
            const std::wstring tail = path.empty() ? std::wstring() : LogTail(file, &words);
            Add(&text, L"");
            Add(&text, L"Debug log " + file + L": " + (path.empty() ? L"no profile folder" : words));
            text += tail;
        }
    }
    return text;
}

bool WriteReportFile(const std::wstring& path, const std::wstring& text)
{
    const std::string utf8 = "\xEF\xBB\xBF" + WideToUtf8(text);
    bool bWritten = false;
    {
        // CREATE_ALWAYS replaces an existing file, and no sharing is granted while it is written.
        CFileHandle hFile(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                      nullptr));
        // When the file cannot be created, nothing is deleted, so an existing file of that name
        // stays as it was.
        if (!hFile)
            return false;
        DWORD cbWritten = 0;
        // A short write counts as a failure, as does an error from WriteFile.
        bWritten = WriteFile(hFile.Get(), utf8.data(), static_cast<DWORD>(utf8.size()), &cbWritten, nullptr) &&
                   cbWritten == utf8.size();
    }
    // The handle was closed at the end of the block above, so the partly written file can be
    // removed here.
    if (!bWritten)
        DeleteFileW(path.c_str());
    return bWritten;
}
