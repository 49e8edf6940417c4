#pragma once
// Helpers that any test can use: child programs under Wine, waiting with a deadline,
// registry values, the "MY" store as another process sees it, and windows of other processes.
#include <windows.h>
#include <wincrypt.h>

#include "TestTimeouts.h"
#include "TextConv.h"

#include <functional>
#include <string>
#include <vector>

// Folders of the build: the shipped programs (build\bin), the simulated smart-card world
// (build\sim-bin: simctl.exe, and the stand-in DLLs that the test bed installs into the Wine prefix's
// system32), and the running test program with test-only tools and fixtures (build\test-bin).
std::wstring BinDir();
std::wstring SimBinDir();
std::wstring TestBinDir();
// A program named without a path is looked up in BinDir(), SimBinDir() and TestBinDir(), in that order.
std::wstring ProgramPath(const std::wstring& program);
// A file in build\test-bin\fixtures (the DER test certificates).
std::wstring FixturePath(const std::wstring& name);
std::vector<BYTE> ReadFileBytes(const std::wstring& path);
// A file read to its end in chunks, shared for writing and deleting: a log another program appends to,
// or a Linux /proc file (which reports no size). Empty when it cannot be opened.
std::string ReadGrowingFileText(const std::wstring& path);

// Waits for a condition until the deadline; true as soon as it holds.
bool WaitFor(const std::function<bool()>& condition, DWORD timeoutMs, DWORD pollMs = 10);

// A program started under Wine by this test (a name without a path is found by ProgramPath()).
// The full 32-bit exit code is available, unlike the 8 bits that a shell sees.
class CChildProcess
{
public:
    CChildProcess() = default;
    ~CChildProcess();  // terminates a child still running
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    bool Start(const std::wstring& program, const std::wstring& arguments = L"");
    // True when the process ended within the time; its exit code then goes to *pExitCode.
    bool WaitExit(DWORD timeoutMs, DWORD* pExitCode = nullptr);
    bool IsRunning() const;
    void Terminate();
    DWORD Pid() const { return m_dwPid; }
    HANDLE Handle() const { return m_hProcess; }

private:
    HANDLE m_hProcess = nullptr;
    DWORD m_dwPid = 0;
};

// Runs a program to its end; returns its exit code, or 0xFFFFFFFF when it could not start or timed out.
DWORD RunProgram(const std::wstring& program, const std::wstring& arguments, DWORD timeoutMs = TestTimeouts::kLongMs);

// What a program run by RunCaptured left: its full exit code and what it wrote to stdout and stderr.
struct CRunResult
{
    DWORD dwExitCode = 0xFFFFFFFF;  // stays 0xFFFFFFFF when the program could not start or was ended at the deadline
    bool bTimedOut = false;         // still running at the deadline: ended, output up to then kept
    std::string out;
    std::string err;
};
// Runs a program (a name without a path is taken from BinDir()) with its stdout and stderr captured
// separately. The deadline bounds the whole run: a child still running then is terminated, and the
// capture ends with the child even when a process it started keeps the pipes open.
CRunResult RunCaptured(const std::wstring& program, const std::wstring& arguments,
                       DWORD timeoutMs = TestTimeouts::kLongMs);

// Registry (any root; subkeys are created by the setters).
bool RegGetDword(HKEY hRoot, const std::wstring& subKey, const std::wstring& value, DWORD* pData, DWORD* pType = nullptr);
bool RegValueExists(HKEY hRoot, const std::wstring& subKey, const std::wstring& value);
bool RegSetDword(HKEY hRoot, const std::wstring& subKey, const std::wstring& value, DWORD data);
bool RegSetString(HKEY hRoot, const std::wstring& subKey, const std::wstring& value, const std::wstring& data);
bool RegSetBinary(HKEY hRoot, const std::wstring& subKey, const std::wstring& value, const std::vector<BYTE>& data);
void RegDeleteValueIfAny(HKEY hRoot, const std::wstring& subKey, const std::wstring& value);
void RegDeleteTreeIfAny(HKEY hRoot, const std::wstring& subKey);

// The current user's "MY" store, opened afresh for every call so it shows what other processes committed.
struct CMyCertificate
{
    std::vector<BYTE> der;
    std::wstring subject;
    bool hasKeyProvInfo = false;
    std::wstring provName;
    std::wstring containerName;
    DWORD provType = 0;
    DWORD keySpec = 0;
};
std::vector<CMyCertificate> ListMyCertificates();
// Counts certificates in "MY" whose encoding equals der.
size_t CountMyCertificates(const std::vector<BYTE>& der);
// Adds a certificate (optionally bound by key-provider information) and commits it.
bool AddToMy(const std::vector<BYTE>& der, const wchar_t* pszProvName = nullptr,
             const wchar_t* pszContainer = nullptr, DWORD dwProvType = 0, DWORD dwKeySpec = 0);
// Binds a certificate to its key (CERT_KEY_PROV_INFO_PROP_ID); without a provider there is nothing to bind.
bool SetKeyBinding(PCCERT_CONTEXT pCert, const wchar_t* pszProvName, const wchar_t* pszContainer, DWORD dwProvType,
                   DWORD dwKeySpec);
void ClearMy();

// Windows of other processes.
HWND WaitForWindow(const wchar_t* pszClass, const wchar_t* pszTitle, DWORD timeoutMs);
// A top-level window of the given class owned by the process, or null.
HWND FindProcessWindow(DWORD dwPid, const wchar_t* pszClass, const wchar_t* pszTitle = nullptr);
std::wstring GetWindowTextString(HWND hwnd);

// The ids of the processes that run a program, by its file name (any case), e.g. L"tavRoUI.exe".
std::vector<DWORD> ProcessesOf(const wchar_t* pszExeName);

// Where this program marked its start for scripts/wine-run.sh (StartMark.cpp); empty when that
// script did not start it.
const wchar_t* StartMarkPath();
