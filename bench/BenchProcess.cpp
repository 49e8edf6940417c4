#include "BenchProcess.h"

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
}  // namespace

std::wstring BenchProgramPath(const wchar_t* pszProgram)
{
    // The test library's "test-bin" is the running program's folder: here, the driver's.
    return TestBinDir() + L"\\" + pszProgram;
}

bool CBenchProcess::Start(const wchar_t* pszProgram, const std::wstring& arguments)
{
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
