/*
 * Gives tests the build folders, child processes run to their end with or without captured output,
 * polling waits, registry values, the current user's MY certificate store, and windows and
 * processes of other programs. Folders derive from the test program's own path, and ProgramPath
 * tries BinDir, SimBinDir and TestBinDir in turn. CChildProcess holds one process handle at a
 * time: Start and the destructor end any child still held. RunCaptured drains two COutputPipe
 * objects while it polls the child. Each MY store helper opens the store anew, so it sees what
 * other processes committed.
 */
#include "TestLib.h"

#include "CryptHandles.h"

#include <tlhelp32.h>

#include <algorithm>
#include <memory>

namespace
{
// The sibling folder of the test programs' folder, e.g. build\bin for build\test-bin.
std::wstring SiblingDir(const wchar_t* pszName)
{
#ifdef TAVRO_PROGRAMS_BESIDE_TESTS
    // Native Windows: the build copies the programs and the stand-ins next to the tests, as a
    // DLL beside a program is the only way to replace winscard.dll there.
    (void)pszName;
    return TestBinDir();
#else
    // GetFullPathNameW folds the "..": C:\b\test-bin\..\bin becomes C:\b\bin. When the call fails
    // or the result does not fit, the unfolded path is returned.
    const std::wstring relative = TestBinDir() + L"\\..\\" + pszName;
    wchar_t szFull[MAX_PATH * 4];
    const DWORD cch = GetFullPathNameW(relative.c_str(), ARRAYSIZE(szFull), szFull, nullptr);
    return cch > 0 && cch < ARRAYSIZE(szFull) ? std::wstring(szFull, cch) : relative;
#endif
}

std::wstring CommandLine(const std::wstring& path, const std::wstring& arguments)
{
    // The path is quoted so a folder with spaces stays one word; arguments are appended unchanged,
    // so callers quote their own.
    std::wstring commandLine = L"\"" + path + L"\"";
    if (!arguments.empty())
        commandLine += L" " + arguments;
    return commandLine;
}

// The read end of a child's output pipe. Anonymous pipes have no overlapped reads, so the runner
// looks at what is waiting before it reads and never blocks on a child that writes nothing.
class COutputPipe
{
public:
    bool Create(HANDLE* phWrite)
    {
        // Both ends are made inheritable here and the read end is then excluded, so a child
        // started with inheritance receives only the write end.
        SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
        HANDLE hRead = nullptr;
        if (!CreatePipe(&hRead, phWrite, &sa, kPipeBytes))
            return false;
        m_hRead.Reset(hRead);
        return SetHandleInformation(hRead, HANDLE_FLAG_INHERIT, 0) != FALSE;
    }
    // Appends what is waiting now; false once the pipe is closed (every writer gone) or broken.
    bool Drain(std::string* pText)
    {
        if (!m_hRead)
            return false;
        for (;;)
        {
            DWORD cbAvailable = 0;
            // PeekNamedPipe fails once every write end is closed, which is how Drain learns the
            // child's output has ended; the handle is released so later calls return false at
            // once.
            if (!PeekNamedPipe(m_hRead.Get(), nullptr, 0, nullptr, &cbAvailable, nullptr))
            {
                m_hRead.Reset();
                return false;
            }
            if (cbAvailable == 0)
                return true;
            char buffer[kPipeBytes];
            DWORD cbRead = 0;
            // Reading no more than Peek reported keeps ReadFile from blocking; more waiting bytes
            // than the buffer holds are taken over further turns of the loop.
            if (!ReadFile(m_hRead.Get(), buffer, std::min<DWORD>(cbAvailable, sizeof(buffer)), &cbRead, nullptr))
            {
                m_hRead.Reset();
                return false;
            }
            pText->append(buffer, cbRead);
        }
    }

private:
    static constexpr DWORD kPipeBytes = 64 * 1024;
    CKernelHandle m_hRead;
};

std::wstring GetCertString(PCCERT_CONTEXT pCert, DWORD dwType)
{
    // The first call, with no buffer, returns the length including the terminating null, so 1
    // means an empty name; the resize below cuts that null off.
    DWORD cch = CertGetNameStringW(pCert, dwType, 0, nullptr, nullptr, 0);
    if (cch <= 1)
        return std::wstring();
    std::wstring text(cch, L'\0');
    CertGetNameStringW(pCert, dwType, 0, nullptr, &text[0], cch);
    text.resize(cch - 1);
    return text;
}
}  // namespace

std::wstring TestBinDir()
{
    wchar_t szPath[MAX_PATH * 4];
    DWORD cch = GetModuleFileNameW(nullptr, szPath, ARRAYSIZE(szPath));
    std::wstring path(szPath, cch);
    // The folder is everything before the last slash or backslash of the module path, or "." when
    // there is none.
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash);
}

std::wstring BinDir()
{
    return SiblingDir(L"bin");
}

std::wstring SimBinDir()
{
    return SiblingDir(L"sim-bin");
}

std::wstring ProgramPath(const std::wstring& program)
{
    // A name with a slash or backslash is taken as a path and returned without checking that it
    // exists.
    if (program.find(L'\\') != std::wstring::npos || program.find(L'/') != std::wstring::npos)
        return program;
    for (const std::wstring& dir : {BinDir(), SimBinDir(), TestBinDir()})
    {
        const std::wstring path = dir + L"\\" + program;
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            return path;
    }
    // When no folder has the file, the BinDir path is returned anyway, and starting it then fails.
    return BinDir() + L"\\" + program;
}

std::wstring FixturePath(const std::wstring& name)
{
    return TestBinDir() + L"\\fixtures\\" + name;
}

std::vector<BYTE> ReadFileBytes(const std::wstring& path)
{
    std::vector<BYTE> bytes;
    CFileHandle hFile(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hFile)
        return bytes;
    LARGE_INTEGER size = {};
    // A file over 64 MiB yields an empty vector, as does one that cannot be opened; a short read
    // shrinks the result to the bytes actually read.
    if (!GetFileSizeEx(hFile.Get(), &size) || size.QuadPart > 64 * 1024 * 1024)
        return bytes;
    bytes.resize(static_cast<size_t>(size.QuadPart));
    DWORD cbRead = 0;
    if (!bytes.empty() && !ReadFile(hFile.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &cbRead, nullptr))
        cbRead = 0;
    bytes.resize(cbRead);
    return bytes;
}

std::string ReadGrowingFileText(const std::wstring& path)
{
    std::string text;
    const DWORD dwShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    CFileHandle hFile(
        CreateFileW(path.c_str(), GENERIC_READ, dwShare, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!hFile)
        return text;
    char chunk[4096];
    DWORD cb = 0;
    // Reading until ReadFile returns zero bytes takes whatever is there at that moment, without
    // asking the file's size.
    while (ReadFile(hFile.Get(), chunk, sizeof(chunk), &cb, nullptr) && cb > 0)
        text.append(chunk, cb);
    return text;
}

bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs, DWORD pollMs)
{
    // After the deadline the condition is checked once more, so one that became true during the
    // last sleep still counts; with timeoutMs 0 it is evaluated twice and no sleep happens.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;)
    {
        if (condition())
            return true;
        if (GetTickCount64() >= deadline)
            return condition();
        Sleep(pollMs);
    }
}

CChildProcess::~CChildProcess()
{
    Terminate();
}

bool CChildProcess::Start(const std::wstring& program, const std::wstring& arguments)
{
    // An earlier child is ended and its handle closed first, so one object holds one process at a
    // time.
    Terminate();
    std::wstring path = ProgramPath(program);
    std::wstring commandLine = CommandLine(path, arguments);

    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(path.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    // Only the process handle is kept, so the thread handle is closed at once.
    CloseHandle(pi.hThread);
    m_hProcess = pi.hProcess;
    m_dwPid = pi.dwProcessId;
    return true;
}

bool CChildProcess::WaitExit(DWORD timeoutMs, DWORD* pExitCode)
{
    if (!m_hProcess)
        return false;
    // A timeout or a failed wait returns false and keeps the handle, so the caller can wait again
    // or Terminate.
    if (WaitForSingleObject(m_hProcess, timeoutMs) != WAIT_OBJECT_0)
        return false;
    DWORD dwCode = 0;
    GetExitCodeProcess(m_hProcess, &dwCode);
    if (pExitCode)
        *pExitCode = dwCode;
    return true;
}

bool CChildProcess::IsRunning() const
{
    // A zero wait that times out means the process is not yet signalled, so it still runs; a
    // failed wait counts as not running.
    return m_hProcess && WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT;
}

void CChildProcess::Terminate()
{
    if (!m_hProcess)
        return;
    // Only a child still running is terminated; the short wait lets it finish ending before its
    // handle is closed, and the pid is reset so Pid() names no process afterwards.
    if (WaitForSingleObject(m_hProcess, 0) == WAIT_TIMEOUT)
    {
        TerminateProcess(m_hProcess, 0xDEAD);
        WaitForSingleObject(m_hProcess, TestTimeouts::kShortMs);
    }
    CloseHandle(m_hProcess);
    m_hProcess = nullptr;
    m_dwPid = 0;
}

DWORD RunProgram(const std::wstring& program, const std::wstring& arguments, DWORD timeoutMs)
{
    CChildProcess child;
    if (!child.Start(program, arguments))
        return 0xFFFFFFFF;
    DWORD dwCode = 0;
    if (!child.WaitExit(timeoutMs, &dwCode))
        return 0xFFFFFFFF;
    return dwCode;
}

CRunResult RunCaptured(const std::wstring& program, const std::wstring& arguments, DWORD timeoutMs)
{
    CRunResult result;
    COutputPipe out;
    COutputPipe err;
    HANDLE hOutWrite = nullptr;
    HANDLE hErrWrite = nullptr;
    // Each write end is put into a CKernelHandle as soon as it exists, so any early return closes
    // it.
    if (!out.Create(&hOutWrite))
        return result;
    CKernelHandle outWrite(hOutWrite);
    if (!err.Create(&hErrWrite))
        return result;
    CKernelHandle errWrite(hErrWrite);

    const std::wstring path = ProgramPath(program);
    std::wstring commandLine = CommandLine(path, arguments);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    // stdin is this process's own; bInheritHandles TRUE below is what gives the child the two
    // write ends.
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = outWrite.Get();
    si.hStdError = errWrite.Get();
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(path.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return result;
    CKernelHandle process(pi.hProcess);
    CloseHandle(pi.hThread);
    // Only the child's copies keep the pipes open now, so they close when it ends.
    outWrite.Reset();
    errWrite.Reset();

    // Poll interval while the child runs; a wait on the child ends it early as soon as it exits.
    constexpr DWORD kPollMs = 10;
    const ULONGLONG ullDeadline = GetTickCount64() + timeoutMs;
    for (;;)
    {
        // Both pipes are drained before the exit check on every turn, so a child that writes more
        // than a pipe holds keeps making progress.
        const bool bOutOpen = out.Drain(&result.out);
        const bool bErrOpen = err.Drain(&result.err);
        if (WaitForSingleObject(process.Get(), 0) == WAIT_OBJECT_0)
            break;
        const ULONGLONG ullNow = GetTickCount64();
        if (ullNow >= ullDeadline)
        {
            // A timed-out child is terminated and dwExitCode keeps 0xFFFFFFFF, since the exit code
            // is not read for such a run.
            result.bTimedOut = true;
            TerminateProcess(process.Get(), 0xFFFFFFFF);
            break;
        }
        // With both pipes closed only the child's end is left to wait for.
        const ULONGLONG ullLeft = ullDeadline - ullNow;
        // Example: with 25 ms left and a pipe still open the wait lasts at most 10 ms and the loop
        // drains again; with both closed it waits all 25 ms unless the child ends first.
        WaitForSingleObject(process.Get(), static_cast<DWORD>(bOutOpen || bErrOpen ? std::min<ULONGLONG>(ullLeft, kPollMs) : ullLeft));
    }
    // What the child wrote before it ended is in the pipes already; a process it started may keep
    // them open, so this is the last look.
    if (WaitForSingleObject(process.Get(), TestTimeouts::kShortMs) != WAIT_OBJECT_0)
        return result;
    // These drains take output written between the loop's last drain and the child's end.
    out.Drain(&result.out);
    err.Drain(&result.err);
    if (!result.bTimedOut)
        GetExitCodeProcess(process.Get(), &result.dwExitCode);
    return result;
}

bool RegGetDword(HKEY hRoot, const std::wstring& subKey, const std::wstring& value, DWORD* pData, DWORD* pType)
{
    CRegKeyHandle hKey;
    if (RegOpenKeyExW(hRoot, subKey.c_str(), 0, KEY_READ, hKey.Put()) != ERROR_SUCCESS)
        return false;
    DWORD dwType = 0;
    DWORD dwData = 0;
    DWORD cb = sizeof(dwData);
    // The value is read into a DWORD, and a wrong type or size is refused below; *pType gets
    // whatever the query reported even on failure, 0 when it set no type.
    LONG rc = RegQueryValueExW(hKey.Get(), value.c_str(), nullptr, &dwType, reinterpret_cast<BYTE*>(&dwData), &cb);
    if (pType)
        *pType = dwType;
    if (rc != ERROR_SUCCESS || dwType != REG_DWORD || cb != sizeof(DWORD))
        return false;
    if (pData)
        *pData = dwData;
    return true;
}

bool RegValueExists(HKEY hRoot, const std::wstring& subKey, const std::wstring& value)
{
    CRegKeyHandle hKey;
    if (RegOpenKeyExW(hRoot, subKey.c_str(), 0, KEY_READ, hKey.Put()) != ERROR_SUCCESS)
        return false;
    // With no buffers the query only tests that the value exists, whatever its type or size.
    return RegQueryValueExW(hKey.Get(), value.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

static bool RegSetRaw(HKEY hRoot, const std::wstring& subKey, const std::wstring& value, DWORD dwType,
                      const void* pv, DWORD cb)
{
    CRegKeyHandle hKey;
    // RegCreateKeyExW opens the key or creates it with any missing parents, so the setters work
    // where the key does not exist yet.
    if (RegCreateKeyExW(hRoot, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, hKey.Put(),
                        nullptr) != ERROR_SUCCESS)
        return false;
    return RegSetValueExW(hKey.Get(), value.c_str(), 0, dwType, static_cast<const BYTE*>(pv), cb) == ERROR_SUCCESS;
}

bool RegSetDword(HKEY hRoot, const std::wstring& subKey, const std::wstring& value, DWORD data)
{
    return RegSetRaw(hRoot, subKey, value, REG_DWORD, &data, sizeof(data));
}

bool RegSetString(HKEY hRoot, const std::wstring& subKey, const std::wstring& value, const std::wstring& data)
{
    // The size counts the terminating null, so "ab" is stored as 6 bytes.
    return RegSetRaw(hRoot, subKey, value, REG_SZ, data.c_str(), static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
}

bool RegSetBinary(HKEY hRoot, const std::wstring& subKey, const std::wstring& value, const std::vector<BYTE>& data)
{
    return RegSetRaw(hRoot, subKey, value, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
}

void RegDeleteValueIfAny(HKEY hRoot, const std::wstring& subKey, const std::wstring& value)
{
    CRegKeyHandle hKey;
    if (RegOpenKeyExW(hRoot, subKey.c_str(), 0, KEY_SET_VALUE, hKey.Put()) == ERROR_SUCCESS)
        RegDeleteValueW(hKey.Get(), value.c_str());
}

void RegDeleteTreeIfAny(HKEY hRoot, const std::wstring& subKey)
{
    // Both results are ignored, so a key that is not there is no error.
    RegDeleteTreeW(hRoot, subKey.c_str());
    RegDeleteKeyW(hRoot, subKey.c_str());
}

std::vector<CMyCertificate> ListMyCertificates()
{
    std::vector<CMyCertificate> certificates;
    CCertStore hStore(CertOpenSystemStoreW(0, L"MY"));
    if (!hStore)
        return certificates;
    PCCERT_CONTEXT pCert = nullptr;
    // Passing the previous context lets the enumeration free it; the final null return frees the
    // last one, so none leaks.
    while ((pCert = CertEnumCertificatesInStore(hStore.Get(), pCert)) != nullptr)
    {
        CMyCertificate entry;
        entry.der.assign(pCert->pbCertEncoded, pCert->pbCertEncoded + pCert->cbCertEncoded);
        entry.subject = GetCertString(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE);
        DWORD cb = 0;
        // The first call asks only for the size; a certificate without this property keeps
        // hasKeyProvInfo false and empty strings.
        if (CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb) && cb > 0)
        {
            std::unique_ptr<BYTE[]> buffer(new BYTE[cb]);
            if (CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.get(), &cb))
            {
                // The strings the structure points to lie in the same buffer, so they are copied
                // out before the buffer is freed.
                auto* pInfo = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.get());
                entry.hasKeyProvInfo = true;
                entry.provName = pInfo->pwszProvName ? pInfo->pwszProvName : L"";
                entry.containerName = pInfo->pwszContainerName ? pInfo->pwszContainerName : L"";
                entry.provType = pInfo->dwProvType;
                entry.keySpec = pInfo->dwKeySpec;
            }
        }
        certificates.push_back(entry);
    }
    return certificates;
}

size_t CountMyCertificates(const std::vector<BYTE>& der)
{
    size_t count = 0;
    // Equality is by the whole DER encoding, byte for byte.
    for (const CMyCertificate& cert : ListMyCertificates())
        if (cert.der == der)
            ++count;
    return count;
}

bool SetKeyBinding(PCCERT_CONTEXT pCert, const wchar_t* pszProvName, const wchar_t* pszContainer, DWORD dwProvType,
                   DWORD dwKeySpec)
{
    if (!pszProvName)
        return true;
    CRYPT_KEY_PROV_INFO info = {};
    // A null container becomes an empty string; the casts are needed only because the structure's
    // fields are not const.
    info.pwszContainerName = const_cast<wchar_t*>(pszContainer ? pszContainer : L"");
    info.pwszProvName = const_cast<wchar_t*>(pszProvName);
    info.dwProvType = dwProvType;
    info.dwKeySpec = dwKeySpec;
    return CertSetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info) != FALSE;
}

bool AddToMy(const std::vector<BYTE>& der, const wchar_t* pszProvName, const wchar_t* pszContainer, DWORD dwProvType,
             DWORD dwKeySpec)
{
    CCertStore hStore(CertOpenSystemStoreW(0, L"MY"));
    if (!hStore)
        return false;
    PCCERT_CONTEXT pCert = nullptr;
    // CERT_STORE_ADD_REPLACE_EXISTING replaces a matching certificate already in the store instead
    // of adding a second one.
    if (!CertAddEncodedCertificateToStore(hStore.Get(), X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, &pCert))
        return false;
    const bool bOk = SetKeyBinding(pCert, pszProvName, pszContainer, dwProvType, dwKeySpec);
    CertFreeCertificateContext(pCert);
    // The store is committed even when the binding failed, so the certificate is saved either way;
    // true only when both steps succeeded.
    return CertControlStore(hStore.Get(), 0, CERT_STORE_CTRL_COMMIT, nullptr) && bOk;
}

void ClearMy()
{
    CCertStore hStore(CertOpenSystemStoreW(0, L"MY"));
    if (!hStore)
        return;
    // Collect first: deleting the enumerated certificate never ends the walk on Wine.
    std::vector<PCCERT_CONTEXT> found;
    PCCERT_CONTEXT pCert = nullptr;
    while ((pCert = CertEnumCertificatesInStore(hStore.Get(), pCert)) != nullptr)
        found.push_back(CertDuplicateCertificateContext(pCert));
    for (PCCERT_CONTEXT p : found)
        CertDeleteCertificateFromStore(p);
    CertControlStore(hStore.Get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
}

HWND WaitForWindow(const wchar_t* pszClass, const wchar_t* pszTitle, DWORD timeoutMs)
{
    HWND hwnd = nullptr;
    // The lambda keeps each FindWindowW result, so the window found or, after the deadline, null
    // is returned; a null class or title matches any.
    WaitFor([&] { return (hwnd = FindWindowW(pszClass, pszTitle)) != nullptr; }, timeoutMs);
    return hwnd;
}

namespace
{
// Carries the criteria into the EnumWindows callback through its LPARAM and brings back the first
// window that matches.
struct CFindProcessWindow
{
    DWORD dwPid;
    const wchar_t* pszClass;
    const wchar_t* pszTitle;
    HWND hwndFound;
};

BOOL CALLBACK FindProcessWindowProc(HWND hwnd, LPARAM lParam)
{
    auto* pFind = reinterpret_cast<CFindProcessWindow*>(lParam);
    DWORD dwPid = 0;
    GetWindowThreadProcessId(hwnd, &dwPid);
    // Returning TRUE moves on to the next window; a null class or title skips that check.
    if (dwPid != pFind->dwPid)
        return TRUE;
    wchar_t szClass[256] = {};
    GetClassNameW(hwnd, szClass, ARRAYSIZE(szClass));
    if (pFind->pszClass && lstrcmpW(szClass, pFind->pszClass) != 0)
        return TRUE;
    if (pFind->pszTitle && GetWindowTextString(hwnd) != pFind->pszTitle)
        return TRUE;
    pFind->hwndFound = hwnd;
    // FALSE stops the enumeration at the first match.
    return FALSE;
}
}  // namespace

HWND FindProcessWindow(DWORD dwPid, const wchar_t* pszClass, const wchar_t* pszTitle)
{
    CFindProcessWindow find = {dwPid, pszClass, pszTitle, nullptr};
    EnumWindows(FindProcessWindowProc, reinterpret_cast<LPARAM>(&find));
    return find.hwndFound;
}

std::wstring GetWindowTextString(HWND hwnd)
{
    // WM_GETTEXT rather than GetWindowTextW: the latter does not ask windows of other processes.
    wchar_t szText[4096] = {};
    // SMTO_ABORTIFHUNG and the short timeout keep a hung window from blocking the test; the buffer
    // then stays zeroed and an empty string is returned.
    SendMessageTimeoutW(hwnd, WM_GETTEXT, ARRAYSIZE(szText), reinterpret_cast<LPARAM>(szText), SMTO_ABORTIFHUNG, TestTimeouts::kShortMs,
                        nullptr);
    return szText;
}

std::vector<DWORD> ProcessesOf(const wchar_t* pszExeName)
{
    std::vector<DWORD> pids;
    CFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot)
        return pids;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL bMore = Process32FirstW(snapshot.Get(), &entry); bMore; bMore = Process32NextW(snapshot.Get(), &entry))
    {
        // Matching is by file name ignoring case, so every running instance is returned; a name
        // with a folder in it matches none.
        if (lstrcmpiW(entry.szExeFile, pszExeName) == 0)
            pids.push_back(entry.th32ProcessID);
    }
    return pids;
}
