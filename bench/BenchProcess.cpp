#include "BenchProcess.h"

#include <cstdlib>
#include <cstring>

#include "Handles.h"
#include "ProcessFigures.h"

const wchar_t kAgentProgram[] = L"tavRoCertProp.exe";
const wchar_t kServiceProgram[] = L"tavRoUI.exe";
const wchar_t kAgentBaselineProgram[] = L"bench_agent_baseline.exe";
const wchar_t kBareServerProgram[] = L"bench_bare_server.exe";
const wchar_t kTrivialProgram[] = L"bench_trivial.exe";
const wchar_t kTrivialWindowClass[] = L"tavRoBenchTrivial";

namespace
{
// Start figures poll for a window: the poll's period bounds their resolution.
constexpr DWORD kWindowPollMs = 1;

ULONGLONG FileTimeTicks(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// A file of Linux's /proc through Wine's Z: drive (path relative to /proc); empty when it cannot be read.
std::string ReadProcFile(const std::wstring& path)
{
    return ReadGrowingFileText(L"Z:\\proc\\" + path);
}

// The numeric entries of a /proc folder: processes, or a process's threads.
std::vector<unsigned long> ProcEntries(const std::wstring& folder)
{
    std::vector<unsigned long> ids;
    WIN32_FIND_DATAW data;
    HANDLE hFind = FindFirstFileW((L"Z:\\proc\\" + folder + L"*").c_str(), &data);
    if (hFind == INVALID_HANDLE_VALUE)
        return ids;
    do
    {
        wchar_t* pEnd = nullptr;
        const unsigned long id = wcstoul(data.cFileName, &pEnd, 10);
        if (id != 0 && pEnd != data.cFileName && *pEnd == L'\0')
            ids.push_back(id);
    } while (FindNextFileW(hFind, &data));
    FindClose(hFind);
    return ids;
}

// Field n (1-based, as proc(5) counts) of a /proc stat line; the command in parentheses is field 2.
std::string StatField(const std::string& stat, int n)
{
    size_t i = stat.rfind(')');
    if (i == std::string::npos)
        return std::string();
    ++i;
    for (int field = 3; i < stat.size(); ++field)
    {
        while (i < stat.size() && stat[i] == ' ')
            ++i;
        const size_t end = stat.find(' ', i);
        if (field == n)
            return stat.substr(i, end == std::string::npos ? std::string::npos : end - i);
        i = end;
    }
    return std::string();
}

// Under Wine, the Linux PID of the running process of this prefix whose program file is pszProgram: the
// latest started when there are several. 0 when none is found (not under Wine, or /proc unreadable).
unsigned long FindUnixPid(const wchar_t* pszProgram)
{
    // Other prefixes on the machine may run the same program: only this prefix's counts.
    const char* pszPrefix = getenv("WINEPREFIX");
    if (pszPrefix == nullptr || *pszPrefix == '\0')
        return 0;
    std::string suffix = "\\";
    for (const wchar_t* p = pszProgram; *p != L'\0'; ++p)
        suffix += static_cast<char>(*p);  // the bench's program names are ASCII
    unsigned long bestPid = 0;
    unsigned long long ullBestStart = 0;
    for (unsigned long pid : ProcEntries(L""))
    {
        const std::wstring folder = std::to_wstring(pid) + L"\\";
        const std::string cmdline = ReadProcFile(folder + L"cmdline");
        const std::string program = cmdline.substr(0, cmdline.find('\0'));
        if (program.size() < suffix.size() ||
            _stricmp(program.c_str() + program.size() - suffix.size(), suffix.c_str()) != 0)
            continue;
        // Whole entries only: "\0WINEPREFIX=<prefix>\0" within the NUL-separated environment.
        const std::string environment = std::string(1, '\0') + ReadProcFile(folder + L"environ");
        const std::string wanted = std::string(1, '\0') + "WINEPREFIX=" + pszPrefix + std::string(1, '\0');
        if (environment.find(wanted) == std::string::npos)
            continue;
        const std::string stat = ReadProcFile(folder + L"stat");
        if (StatField(stat, 3) == "Z")
            continue;
        const unsigned long long ullStart = strtoull(StatField(stat, 22).c_str(), nullptr, 10);
        if (bestPid == 0 || ullStart > ullBestStart)
        {
            bestPid = pid;
            ullBestStart = ullStart;
        }
    }
    return bestPid;
}
}  // namespace

std::wstring BenchProgramPath(const wchar_t* pszProgram)
{
    // The test library's "test-bin" is the running program's folder: here, the driver's.
    return TestBinDir() + L"\\" + pszProgram;
}

bool CBenchProcess::Start(const wchar_t* pszProgram, const std::wstring& arguments)
{
    m_program = pszProgram;
    m_unixPid = 0;
    // A full path: the child takes it as it stands.
    return m_child.Start(BenchProgramPath(pszProgram), arguments);
}

bool CBenchProcess::IsRunning() const
{
    return m_child.IsRunning();
}

bool CBenchProcess::WaitExit(DWORD dwTimeoutMs)
{
    return m_child.WaitExit(dwTimeoutMs);
}

void CBenchProcess::Terminate()
{
    m_child.Terminate();
}

double CBenchProcess::CpuMs() const
{
    FILETIME ftCreation = {}, ftExit = {}, ftKernel = {}, ftUser = {};
    if (!m_child.Handle() || !GetProcessTimes(m_child.Handle(), &ftCreation, &ftExit, &ftKernel, &ftUser))
        return 0;
    return static_cast<double>(FileTimeTicks(ftKernel) + FileTimeTicks(ftUser)) / 10000.0;
}

CBenchProcess::CCpuReading CBenchProcess::ReadCpu() const
{
    CCpuReading reading;
    reading.ticksMs = CpuMs();
    if (m_unixPid == 0)
        m_unixPid = FindUnixPid(m_program.c_str());
    if (m_unixPid == 0)
        return reading;
    const std::wstring tasks = std::to_wstring(m_unixPid) + L"\\task\\";
    double totalMs = 0;
    for (unsigned long tid : ProcEntries(tasks))
    {
        // schedstat: nanoseconds on a CPU, nanoseconds waiting for one, time slices.
        const std::string schedstat = ReadProcFile(tasks + std::to_wstring(tid) + L"\\schedstat");
        if (schedstat.empty())
            continue;  // ended meanwhile
        const double ms = static_cast<double>(strtoull(schedstat.c_str(), nullptr, 10)) / 1e6;
        reading.threads.emplace_back(tid, ms);
        totalMs += ms;
    }
    if (!reading.threads.empty())
        reading.threadsMs = totalMs;
    return reading;
}

double CBenchProcess::CpuMsBetween(const CCpuReading& before, const CCpuReading& after, bool* pbPrecise)
{
    bool bPrecise = before.threadsMs >= 0 && after.threadsMs >= 0;
    for (size_t i = 0; bPrecise && i < before.threads.size(); ++i)
    {
        bool bAlive = false;
        for (const auto& thread : after.threads)
            bAlive = bAlive || thread.first == before.threads[i].first;
        bPrecise = bAlive;
    }
    *pbPrecise = bPrecise;
    return bPrecise ? after.threadsMs - before.threadsMs : after.ticksMs - before.ticksMs;
}

DWORD CBenchProcess::HandleCount() const
{
    return m_child.Handle() ? ProcessHandleCount(m_child.Handle()) : 0;
}

SIZE_T CBenchProcess::PrivateBytes() const
{
    return m_child.Handle() ? ProcessPrivateBytes(m_child.Handle()) : 0;
}

bool CBenchProcess::PostClose(const wchar_t* pszClass) const
{
    const HWND hwnd = FindProcessWindow(m_child.Pid(), pszClass);
    return hwnd != nullptr && PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

bool CBenchProcess::WaitForWindow(const wchar_t* pszClass, DWORD dwTimeoutMs, HWND* phwnd) const
{
    HWND hwnd = nullptr;
    WaitFor([&] { return (hwnd = FindProcessWindow(m_child.Pid(), pszClass)) != nullptr || !IsRunning(); },
            dwTimeoutMs, kWindowPollMs);
    if (hwnd == nullptr)
        return false;
    if (phwnd)
        *phwnd = hwnd;
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, dwTimeoutMs, &result) != 0;
}
