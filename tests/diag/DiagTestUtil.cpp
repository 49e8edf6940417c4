/*
 * Runs tavrodiag.exe as a child and collects what it writes: RunTavrodiag captures both standard
 * streams through inheritable pipes until exit or timeout, and ReadSummary takes the numbered
 * problems after the last "Summary: " line. CWatchProcess starts --watch in a console of its own
 * and reads its output either from a pipe or from the console screen, briefly attaching the test
 * process to that console, which is also how Ctrl+C is sent. CProgramUnderTest starts the agent or
 * the service, waits for its window, its message loop and, if asked, its published port, and
 * closes it through WM_CLOSE.
 */
#include "DiagTestUtil.h"

#include "ProductNames.h"
#include "TestTimeouts.h"

namespace
{
// Moves what a pipe holds now into *pBytes without blocking.
void DrainAvailable(HANDLE hRead, std::string* pBytes)
{
    // Peeks first, so ReadFile is asked only for bytes already there and does not block; a failed
    // peek, such as a broken pipe after the writer exits, ends the loop.
    for (;;)
    {
        DWORD cbAvailable = 0;
        if (!PeekNamedPipe(hRead, nullptr, 0, nullptr, &cbAvailable, nullptr) || cbAvailable == 0)
            return;
        char buffer[4096];
        DWORD cbRead = 0;
        // 10000 available bytes are read as 4096, 4096 and 1808 over three passes.
        const DWORD cbAsk = cbAvailable < sizeof(buffer) ? cbAvailable : static_cast<DWORD>(sizeof(buffer));
        if (!ReadFile(hRead, buffer, cbAsk, &cbRead, nullptr) || cbRead == 0)
            return;
        pBytes->append(buffer, cbRead);
    }
}

// Both ends are created inheritable, then the read end loses the flag, so a child started with
// inheritance gets only the write end.
bool MakePipe(HANDLE* phRead, HANDLE* phWrite)
{
    SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
    if (!CreatePipe(phRead, phWrite, &sa, 0))
        return false;
    SetHandleInformation(*phRead, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// The path is quoted so a BinDir containing spaces still names one program.
std::wstring CommandLine(const std::wstring& arguments)
{
    return L"\"" + BinDir() + L"\\tavrodiag.exe\"" + (arguments.empty() ? L"" : L" " + arguments);
}

// Splits on '\n' and drops one trailing '\r', so CRLF and LF both work: "a\r\nb\n" gives {"a",
// "b"}; a final newline adds no empty line, but empty lines in between are kept.
std::vector<std::wstring> SplitLines(const std::wstring& text)
{
    std::vector<std::wstring> lines;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find(L'\n', start);
        if (end == std::wstring::npos)
            end = text.size();
        std::wstring line = text.substr(start, end - start);
        if (!line.empty() && line.back() == L'\r')
            line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// The test process joins the program's console for a moment: to read its screen, or to send Ctrl+C.
class CAttachedConsole
{
public:
    explicit CAttachedConsole(DWORD dwPid)
    {
        // A process can be attached to only one console, so the test process's own console is left
        // first.
        FreeConsole();
        m_bAttached = AttachConsole(dwPid) != FALSE;
        // Ctrl+C goes to every process of the console, this one included: ignore it here.
        SetConsoleCtrlHandler(nullptr, TRUE);
    }
    ~CAttachedConsole()
    {
        // Detaches before Ctrl+C handling is restored, so a Ctrl+C just sent to the program's
        // console cannot reach this process through the default handler.
        FreeConsole();
        SetConsoleCtrlHandler(nullptr, FALSE);
    }
    CAttachedConsole(const CAttachedConsole&) = delete;
    CAttachedConsole& operator=(const CAttachedConsole&) = delete;
    bool IsAttached() const { return m_bAttached; }

private:
    bool m_bAttached = false;
};
}  // namespace

// Returns a default CDiagRun when a pipe or the process cannot be made or the program outlives
// timeoutMs; otherwise its exit code and both streams decoded from UTF-8.
CDiagRun RunTavrodiag(const std::wstring& arguments, DWORD timeoutMs)
{
    CDiagRun run;
    HANDLE hOutRead = nullptr, hOutWrite = nullptr, hErrRead = nullptr, hErrWrite = nullptr;
    if (!MakePipe(&hOutRead, &hOutWrite))
        return run;
    CKernelHandle outRead(hOutRead), outWrite(hOutWrite);
    if (!MakePipe(&hErrRead, &hErrWrite))
        return run;
    CKernelHandle errRead(hErrRead), errWrite(hErrWrite);

    std::wstring commandLine = CommandLine(arguments);
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = outWrite.Get();
    si.hStdError = errWrite.Get();
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return run;
    CKernelHandle hProcess(pi.hProcess), hThread(pi.hThread);
    // The parent's copies of the write ends are closed once the child has its own.
    outWrite.Reset();
    errWrite.Reset();

    std::string out, err;
    // The pipes are drained while waiting, so a child writing more than a pipe holds is not left
    // blocked and unable to exit.
    const bool bEnded = WaitFor(
        [&] {
            DrainAvailable(outRead.Get(), &out);
            DrainAvailable(errRead.Get(), &err);
            return WaitForSingleObject(hProcess.Get(), 0) == WAIT_OBJECT_0;
        },
        timeoutMs);
    if (!bEnded)
    {
        // A program still running at the timeout is terminated and no output is returned.
        TerminateProcess(hProcess.Get(), 0xDEAD);
        return run;
    }
    // A last drain after exit picks up what was written between the final poll and the end.
    DrainAvailable(outRead.Get(), &out);
    DrainAvailable(errRead.Get(), &err);
    GetExitCodeProcess(hProcess.Get(), &run.dwExitCode);
    run.out = Utf8ToWide(out);
    run.err = Utf8ToWide(err);
    return run;
}

// Searches from the last line backwards for "Summary: ", so the last such line is taken as the
// summary's head.
bool ReadSummary(const std::wstring& output, std::vector<std::wstring>* pProblems)
{
    std::vector<std::wstring> lines = SplitLines(output);
    pProblems->clear();
    for (size_t i = lines.size(); i-- > 0;)
    {
        const std::wstring& line = lines[i];
        if (line.compare(0, 9, L"Summary: ") != 0)
            continue;
        // Every line after the summary's head is one numbered problem.
        for (size_t j = i + 1; j < lines.size(); j++)
        {
            // Problems must be numbered from 1 with no gap: the third line after the head must
            // start with "  3. ".
            const std::wstring prefix = L"  " + std::to_wstring(j - i) + L". ";
            if (lines[j].compare(0, prefix.size(), prefix) != 0)
                return false;
            pProblems->push_back(lines[j].substr(prefix.size()));
        }
        // With no problems the head must say everything is in order or start "nothing to check";
        // with problems it must contain "problem". Any other head gives false.
        return pProblems->empty() ? line == L"Summary: everything checked is in order." ||
                                        line.rfind(L"Summary: nothing to check: ", 0) == 0
                                  : line.find(L"problem") != std::wstring::npos;
    }
    return false;
}

CWatchProcess::~CWatchProcess()
{
    // Terminates a watch still running, such as after a failed assertion skipped StopWithCtrlC.
    if (m_hProcess && WaitForSingleObject(m_hProcess.Get(), 0) == WAIT_TIMEOUT)
    {
        TerminateProcess(m_hProcess.Get(), 0xDEAD);
        WaitForSingleObject(m_hProcess.Get(), TestTimeouts::kShortMs);
    }
}

// With bConsoleOutput the program writes to its new console and inherits no handles; otherwise its
// standard output and error share one pipe.
bool CWatchProcess::Start(bool bConsoleOutput)
{
    m_bConsoleOutput = bConsoleOutput;
    std::wstring commandLine = CommandLine(L"--watch");
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    HANDLE hRead = nullptr;
    HANDLE hWrite = nullptr;
    if (!bConsoleOutput)
    {
        if (!MakePipe(&hRead, &hWrite))
            return false;
        m_hRead.Reset(hRead);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = hWrite;
        si.hStdError = hWrite;
    }
    PROCESS_INFORMATION pi = {};
    // A console of its own lets Ctrl+C be sent to the program without reaching the test runner's
    // console.
    const BOOL bStarted = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, !bConsoleOutput,
                                         CREATE_NEW_CONSOLE, nullptr, nullptr, &si, &pi);
    // The parent's write end is closed whether or not the start worked, so the pipe belongs to the
    // child alone.
    if (hWrite != nullptr)
        CloseHandle(hWrite);
    if (!bStarted)
        return false;
    CloseHandle(pi.hThread);
    m_hProcess.Reset(pi.hProcess);
    m_dwPid = pi.dwProcessId;
    return true;
}

void CWatchProcess::DrainPipe()
{
    if (m_hRead)
        DrainAvailable(m_hRead.Get(), &m_pipeBytes);
}

std::wstring CWatchProcess::ReadScreen()
{
    // While attached, the test process has no console of its own; the destructor detaches it
    // again.
    CAttachedConsole console(m_dwPid);
    if (!console.IsAttached())
        return std::wstring();
    CFileHandle hScreen(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (!hScreen || !GetConsoleScreenBufferInfo(hScreen.Get(), &info) || info.dwSize.X <= 0)
        return std::wstring();
    // Rows up to the cursor, each without its padding; a row the program filled to the edge runs on.
    std::wstring text;
    std::vector<wchar_t> row(static_cast<size_t>(info.dwSize.X));
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; y++)
    {
        DWORD cchRead = 0;
        const COORD origin = {0, y};
        ReadConsoleOutputCharacterW(hScreen.Get(), row.data(), info.dwSize.X, origin, &cchRead);
        std::wstring line(row.data(), cchRead);
        // A row whose last cell is not a space is taken to run on into the next row, which is
        // joined without a newline.
        const bool bFull = !line.empty() && line.back() != L' ';
        // For an all-blank row find_last_not_of gives npos, and npos + 1 wraps to 0, so the whole
        // row is erased.
        line.erase(line.find_last_not_of(L' ') + 1);
        text += line;
        if (!bFull)
            text += L"\n";
    }
    return text;
}

std::wstring CWatchProcess::Output()
{
    if (m_bConsoleOutput)
        return ReadScreen();
    DrainPipe();
    return Utf8ToWide(m_pipeBytes);
}

bool CWatchProcess::WaitForText(const std::wstring& text, DWORD timeoutMs, size_t* pFrom)
{
    // Searches from *pFrom and, when found, moves it past the match, so consecutive calls find
    // events in order.
    size_t from = pFrom ? *pFrom : 0;
    size_t found = std::wstring::npos;
    // The screen is read less often: each look attaches to the console.
    const bool bFound = WaitFor([&] { return (found = Output().find(text, from)) != std::wstring::npos; }, timeoutMs,
                                m_bConsoleOutput ? 100 : 10);
    if (bFound && pFrom)
        *pFrom = found + text.size();
    return bFound;
}

// Process group 0 sends Ctrl+C to every process on the attached console; the inner scope detaches
// before the wait for exit.
bool CWatchProcess::StopWithCtrlC(DWORD timeoutMs, DWORD* pdwExitCode)
{
    {
        CAttachedConsole console(m_dwPid);
        if (!console.IsAttached() || !GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
            return false;
    }
    if (WaitForSingleObject(m_hProcess.Get(), timeoutMs) != WAIT_OBJECT_0)
        return false;
    return GetExitCodeProcess(m_hProcess.Get(), pdwExitCode) != FALSE;
}

// Succeeds only when the window is found, answers WM_NULL, and, if a port value is named, that
// value appears under the service key, each within kActionMs.
bool CProgramUnderTest::Start(const wchar_t* pszPortValue)
{
    if (!m_process.Start(m_pszExe))
        return false;
    if (!WaitFor([&] { return (m_hwnd = FindProcessWindow(m_process.Pid(), m_pszClass, m_pszTitle)) != nullptr; },
                 TestTimeouts::kActionMs))
        return false;
    // The message loop runs once a message sent now comes back; the agent starts it after its first pass.
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(m_hwnd, WM_NULL, 0, 0, SMTO_NORMAL, TestTimeouts::kActionMs, &result))
        return false;
    return pszPortValue == nullptr ||
           WaitFor([&] { return RegValueExists(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, pszPortValue); },
                   TestTimeouts::kActionMs);
}

// Asks for a clean exit through WM_CLOSE and terminates the process only when it does not exit
// within kActionMs.
void CProgramUnderTest::Stop()
{
    if (!m_process.IsRunning())
        return;
    if (m_hwnd != nullptr)
        PostMessageW(m_hwnd, WM_CLOSE, 0, 0);
    if (!m_process.WaitExit(TestTimeouts::kActionMs))
        m_process.Terminate();
    m_hwnd = nullptr;
}
