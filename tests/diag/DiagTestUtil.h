#pragma once
// Test equipment for tavrodiag.exe: runs of the built program with their output, the program in
// --watch mode with a console of its own (so that Ctrl+C can reach it), and the agent and service
// started and stopped around a case.
#include <windows.h>

#include "Handles.h"
#include "TestLib.h"

#include <string>
#include <vector>

struct CDiagRun
{
    DWORD dwExitCode = 0xFFFFFFFF;  // 0xFFFFFFFF: it did not start or did not end in time
    std::wstring out;               // standard output, decoded from UTF-8
    std::wstring err;
};

CDiagRun RunTavrodiag(const std::wstring& arguments, DWORD timeoutMs);

// The problems the summary lists; false when the output does not end with a summary (in order, nothing to
// check, or the problems).
bool ReadSummary(const std::wstring& output, std::vector<std::wstring>* pProblems);

// tavrodiag --watch in a new console. Its standard output goes to a pipe that the test reads, unless
// bConsoleOutput, in which case it writes to the console and the test reads the console's screen.
class CWatchProcess
{
public:
    CWatchProcess() = default;
    ~CWatchProcess();
    CWatchProcess(const CWatchProcess&) = delete;
    CWatchProcess& operator=(const CWatchProcess&) = delete;

    bool Start(bool bConsoleOutput);
    // True once the output (pipe or screen) holds the text; the search starts at *pFrom and moves it
    // past the text, so a test can wait for events in order.
    bool WaitForText(const std::wstring& text, DWORD timeoutMs, size_t* pFrom = nullptr);
    std::wstring Output();
    // Sends Ctrl+C to the program's console; true when it ended in time, with its exit code.
    bool StopWithCtrlC(DWORD timeoutMs, DWORD* pdwExitCode);

private:
    std::wstring ReadScreen();
    void DrainPipe();

    CKernelHandle m_hProcess;
    DWORD m_dwPid = 0;
    CKernelHandle m_hRead;
    bool m_bConsoleOutput = false;
    std::string m_pipeBytes;
};

// tavRoCertProp.exe or tavRoUI.exe under test, found by its hidden window and closed with WM_CLOSE.
class CProgramUnderTest
{
public:
    CProgramUnderTest(const wchar_t* pszExe, const wchar_t* pszClass, const wchar_t* pszTitle)
        : m_pszExe(pszExe), m_pszClass(pszClass), m_pszTitle(pszTitle)
    {
    }
    ~CProgramUnderTest() { Stop(); }
    CProgramUnderTest(const CProgramUnderTest&) = delete;
    CProgramUnderTest& operator=(const CProgramUnderTest&) = delete;

    // Starts it and waits until its message loop answers (and, with a port value, it is published).
    bool Start(const wchar_t* pszPortValue = nullptr);
    void Stop();

private:
    const wchar_t* m_pszExe;
    const wchar_t* m_pszClass;
    const wchar_t* m_pszTitle;
    CChildProcess m_process;
    HWND m_hwnd = nullptr;
};
