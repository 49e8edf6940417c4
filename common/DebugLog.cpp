#include "DebugLog.h"

#include "Handles.h"
#include "Locks.h"
#include "ProductNames.h"
#include "RegistryDword.h"

#include <cstdarg>
#include <cwchar>

const wchar_t kDebugLogValue[] = L"DebugLog";

namespace DebugLogDetail
{
std::atomic<bool> g_bOn{false};
}

namespace
{
constexpr size_t kMaxProgram = 64;
constexpr size_t kMaxFolder = MAX_PATH * 2;
// Timestamp, pid and tid, program, separators and the line end around the message.
constexpr size_t kMaxLine = kDebugLogMaxMessage + kMaxProgram + 96;
// A UTF-16 unit becomes at most 3 bytes of UTF-8 (a surrogate pair, 2 units, becomes 4).
constexpr size_t kMaxLineUtf8 = kMaxLine * 3;

// g_lock guards g_szProgram, g_szFolder and g_cbCap, and serialises the appends of this process. It is a
// leaf: nothing else is locked while it is held. It is held across the file's open, append and rotation
// (local disk I/O, no waits on other threads). Plain arrays, not strings: threads may still log while
// the process's statics are destroyed, and the lock is never deleted for the same reason.
CSrwLock g_lock;
wchar_t g_szProgram[kMaxProgram] GUARDED_BY(g_lock);
wchar_t g_szFolder[kMaxFolder] GUARDED_BY(g_lock);
DWORD g_cbCap GUARDED_BY(g_lock) = kDebugLogCapBytes;

// A REG_DWORD in one place; false when it is missing, of another type or unreadable.
bool ReadPolicyDword(HKEY hRoot, DWORD* pdwValue)
{
    return ReadRegistryDword(hRoot, ProductNames::kPolicyKey, kDebugLogValue, pdwValue) == ERROR_SUCCESS;
}

std::wstring EnvironmentValue(const wchar_t* pszName)
{
    wchar_t szValue[kMaxFolder];
    const DWORD cch = GetEnvironmentVariableW(pszName, szValue, ARRAYSIZE(szValue));
    if (cch == 0 || cch >= ARRAYSIZE(szValue))
        return std::wstring();
    return std::wstring(szValue, cch);
}

void CopyCut(wchar_t* pszDest, size_t cchDest, const wchar_t* pszSource)
{
    size_t i = 0;
    for (; i + 1 < cchDest && pszSource[i] != L'\0'; i++)
        pszDest[i] = pszSource[i];
    pszDest[i] = L'\0';
}

// Creates the folder and any missing parents; true when it exists afterwards.
bool EnsureFolder(const std::wstring& folder)
{
    if (CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS)
        return true;
    if (GetLastError() != ERROR_PATH_NOT_FOUND)
        return false;
    const size_t slash = folder.find_last_of(L'\\');
    if (slash == std::wstring::npos || slash == 0 || !EnsureFolder(folder.substr(0, slash)))
        return false;
    return CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

HANDLE OpenForAppend(const std::wstring& path, DWORD dwDisposition)
{
    // Other processes of the same program may append too; sharing delete lets either of them rotate.
    return CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, dwDisposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The file is opened per line, so rotation by another process of the same program never leaves this
// one writing into the renamed file.
void AppendLocked(const char* pbLine, DWORD cbLine) REQUIRES(g_lock)
{
    if (g_szFolder[0] == L'\0')
        return;
    const std::wstring base = std::wstring(g_szFolder) + L"\\" + g_szProgram;
    const std::wstring path = base + L".log";
    CFileHandle hFile(OpenForAppend(path, OPEN_ALWAYS));
    if (!hFile && GetLastError() == ERROR_PATH_NOT_FOUND && EnsureFolder(g_szFolder))
        hFile.Reset(OpenForAppend(path, OPEN_ALWAYS));
    if (!hFile)
        return;

    LARGE_INTEGER size = {};
    if (GetFileSizeEx(hFile.Get(), &size) && size.QuadPart > 0 &&
        static_cast<ULONGLONG>(size.QuadPart) + cbLine > g_cbCap)
    {
        hFile.Reset();
        const std::wstring old = base + L".old.log";
        // When the rename is refused the file starts over, so the cap holds all the same.
        const DWORD dwDisposition =
            MoveFileExW(path.c_str(), old.c_str(), MOVEFILE_REPLACE_EXISTING) ? OPEN_ALWAYS : CREATE_ALWAYS;
        hFile.Reset(OpenForAppend(path, dwDisposition));
        if (!hFile)
            return;
    }
    DWORD cbWritten = 0;
    WriteFile(hFile.Get(), pbLine, cbLine, &cbWritten, nullptr);
}

// The message as one line: control characters (a line break in a reader name) become spaces.
void FlattenLine(wchar_t* psz)
{
    for (; *psz != L'\0'; psz++)
    {
        if (*psz < L' ')
            *psz = L' ';
    }
}

void StartLogging(const wchar_t* pszProgram, const std::wstring& folder, DWORD cbCap)
{
    CSrwExclusiveGuard lock(g_lock);
    CopyCut(g_szProgram, ARRAYSIZE(g_szProgram), pszProgram);
    // A folder too long for the buffer is left empty rather than cut: a cut path is another folder.
    if (folder.size() < ARRAYSIZE(g_szFolder))
        CopyCut(g_szFolder, ARRAYSIZE(g_szFolder), folder.c_str());
    else
        g_szFolder[0] = L'\0';
    g_cbCap = cbCap;
    DebugLogDetail::g_bOn.store(true);
}
}  // namespace

DebugLogSwitch ReadDebugLogSwitch()
{
    DebugLogSwitch result;
    DWORD dwValue = 0;
    if (ReadPolicyDword(HKEY_CURRENT_USER, &dwValue))
    {
        result.bOn = dwValue != 0;
        result.source = DebugLogSource::UserPolicy;
    }
    else if (ReadPolicyDword(HKEY_LOCAL_MACHINE, &dwValue))
    {
        result.bOn = dwValue != 0;
        result.source = DebugLogSource::MachinePolicy;
    }
    return result;
}

std::wstring DebugLogFolder()
{
    std::wstring local = EnvironmentValue(L"LOCALAPPDATA");
    if (local.empty())
    {
        const std::wstring profile = EnvironmentValue(L"USERPROFILE");
        if (profile.empty())
            return std::wstring();
        local = profile + L"\\AppData\\Local";
    }
    return local + L"\\" + ProductNames::kProductFolder + L"\\Logs";
}

std::wstring DebugLogFilePath(const wchar_t* pszProgram)
{
    const std::wstring folder = DebugLogFolder();
    return folder.empty() ? std::wstring() : folder + L"\\" + pszProgram + L".log";
}

bool DebugLogInit(const wchar_t* pszProgram)
{
    const DebugLogSwitch logSwitch = ReadDebugLogSwitch();
    if (!logSwitch.bOn)
        return false;
    StartLogging(pszProgram, DebugLogFolder(), kDebugLogCapBytes);
    DebugLogF(L"log on (%ls\\%ls\\%ls)", logSwitch.source == DebugLogSource::UserPolicy ? L"HKCU" : L"HKLM",
              ProductNames::kPolicyKey, kDebugLogValue);
    return true;
}

void DebugLogWrite(const wchar_t* pszFormat, ...)
{
    if (!IsDebugLogOn())
        return;

    wchar_t szMessage[kDebugLogMaxMessage + 1];
    va_list args;
    va_start(args, pszFormat);
    const int cch = vswprintf(szMessage, ARRAYSIZE(szMessage), pszFormat, args);
    va_end(args);
    // Runtimes disagree on what a cut returns: negative, or the length it would have had.
    if (cch < 0 || static_cast<size_t>(cch) >= ARRAYSIZE(szMessage))
    {
        // Cut (or not convertible): what was written stays, marked as cut.
        szMessage[kDebugLogMaxMessage] = L'\0';
        const size_t cchKept = wcslen(szMessage);
        CopyCut(szMessage + (cchKept > kDebugLogMaxMessage - 3 ? kDebugLogMaxMessage - 3 : cchKept), 4, L"...");
    }
    FlattenLine(szMessage);

    SYSTEMTIME now = {};
    GetLocalTime(&now);
    wchar_t szLine[kMaxLine];
    {
        CSrwExclusiveGuard lock(g_lock);
        swprintf(szLine, ARRAYSIZE(szLine), L"%04u-%02u-%02u %02u:%02u:%02u.%03u pid %lu tid %lu %ls: %ls\r\n",
                 now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds,
                 GetCurrentProcessId(), GetCurrentThreadId(), g_szProgram, szMessage);
    }
    OutputDebugStringW(szLine);

    char szUtf8[kMaxLineUtf8];
    const int cb =
        WideCharToMultiByte(CP_UTF8, 0, szLine, -1, szUtf8, static_cast<int>(sizeof(szUtf8)), nullptr, nullptr);
    if (cb <= 1)
        return;
    CSrwExclusiveGuard lock(g_lock);
    AppendLocked(szUtf8, static_cast<DWORD>(cb - 1));
}

void DebugLogInitForTesting(const wchar_t* pszProgram, const std::wstring& folder, DWORD cbCap)
{
    StartLogging(pszProgram, folder, cbCap);
}

void DebugLogStopForTesting()
{
    CSrwExclusiveGuard lock(g_lock);
    DebugLogDetail::g_bOn.store(false);
    g_szProgram[0] = L'\0';
    g_szFolder[0] = L'\0';
    g_cbCap = kDebugLogCapBytes;
}
