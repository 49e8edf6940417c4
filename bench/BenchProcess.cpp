#include "BenchProcess.h"

#include <psapi.h>
#include <winternl.h>

#include <vector>

const wchar_t kAgentProgram[] = L"tavRoCertProp.exe";
const wchar_t kServiceProgram[] = L"tavRoUI.exe";
const wchar_t kAgentBaselineProgram[] = L"bench_agent_baseline.exe";
const wchar_t kBareServerProgram[] = L"bench_bare_server.exe";
const wchar_t kTrivialProgram[] = L"bench_trivial.exe";
const wchar_t kTrivialWindowClass[] = L"tavRoBenchTrivial";

namespace
{
constexpr UINT kTerminatedExitCode = 0xBE7C;
constexpr DWORD kTerminateWaitMs = 10000;
// Start figures poll for a window: the poll's period bounds their resolution.
constexpr DWORD kWindowPollMs = 1;

// SystemExtendedHandleInformation: one entry per open handle of every process.
constexpr ULONG kSystemExtendedHandleInformation = 64;

struct SystemHandleEntryEx
{
    PVOID pObject;
    ULONG_PTR ulProcessId;
    ULONG_PTR ulHandle;
    ULONG ulGrantedAccess;
    USHORT usCreatorBackTraceIndex;
    USHORT usObjectTypeIndex;
    ULONG ulHandleAttributes;
    ULONG ulReserved;
};

struct SystemHandleInformationEx
{
    ULONG_PTR cHandles;
    ULONG_PTR ulReserved;
    SystemHandleEntryEx entries[1];
};

using PFN_NTQUERYSYSTEMINFORMATION = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);

DWORD CountHandlesInSystemList(DWORD dwPid)
{
    static const PFN_NTQUERYSYSTEMINFORMATION s_pfnQuery = reinterpret_cast<PFN_NTQUERYSYSTEMINFORMATION>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (s_pfnQuery == nullptr)
        return 0;
    std::vector<BYTE> buffer(1 << 20);
    for (int attempt = 0; attempt < 6; ++attempt)
    {
        ULONG cbReturned = 0;
        const NTSTATUS status = s_pfnQuery(kSystemExtendedHandleInformation, buffer.data(),
                                           static_cast<ULONG>(buffer.size()), &cbReturned);
        if (status == 0)
        {
            const auto* pInfo = reinterpret_cast<const SystemHandleInformationEx*>(buffer.data());
            DWORD cHandles = 0;
            for (ULONG_PTR i = 0; i < pInfo->cHandles; ++i)
            {
                if (pInfo->entries[i].ulProcessId == dwPid)
                    ++cHandles;
            }
            return cHandles;
        }
        buffer.resize(buffer.size() * 2);
    }
    return 0;
}

ULONGLONG FileTimeTicks(const FILETIME& ft)
{
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

struct FindWindowRequest
{
    DWORD dwPid;
    const wchar_t* pszClass;
    HWND hwndFound;
};

BOOL CALLBACK MatchWindow(HWND hwnd, LPARAM lParam)
{
    auto* pRequest = reinterpret_cast<FindWindowRequest*>(lParam);
    DWORD dwPid = 0;
    GetWindowThreadProcessId(hwnd, &dwPid);
    if (dwPid != pRequest->dwPid)
        return TRUE;
    wchar_t szClass[128] = {};
    GetClassNameW(hwnd, szClass, ARRAYSIZE(szClass));
    if (wcscmp(szClass, pRequest->pszClass) != 0)
        return TRUE;
    pRequest->hwndFound = hwnd;
    return FALSE;
}
}  // namespace

std::wstring BenchProgramPath(const wchar_t* pszProgram)
{
    wchar_t szPath[MAX_PATH * 4];
    const DWORD cch = GetModuleFileNameW(nullptr, szPath, ARRAYSIZE(szPath));
    std::wstring path(szPath, cch);
    const size_t slash = path.find_last_of(L"\\/");
    return (slash == std::wstring::npos ? std::wstring(L".") : path.substr(0, slash)) + L"\\" + pszProgram;
}

CBenchProcess::~CBenchProcess()
{
    Terminate();
}

bool CBenchProcess::Start(const wchar_t* pszProgram, const std::wstring& arguments)
{
    Terminate();
    const std::wstring path = BenchProgramPath(pszProgram);
    std::wstring commandLine = L"\"" + path + L"\"";
    if (!arguments.empty())
        commandLine += L" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(path.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    m_process.Reset(pi.hProcess);
    m_dwPid = pi.dwProcessId;
    return true;
}

bool CBenchProcess::IsRunning() const
{
    return m_process && WaitForSingleObject(m_process.Get(), 0) == WAIT_TIMEOUT;
}

bool CBenchProcess::WaitExit(DWORD dwTimeoutMs)
{
    return m_process && WaitForSingleObject(m_process.Get(), dwTimeoutMs) == WAIT_OBJECT_0;
}

void CBenchProcess::Terminate()
{
    if (!m_process)
        return;
    if (WaitForSingleObject(m_process.Get(), 0) == WAIT_TIMEOUT)
    {
        TerminateProcess(m_process.Get(), kTerminatedExitCode);
        WaitForSingleObject(m_process.Get(), kTerminateWaitMs);
    }
    m_process.Reset();
    m_dwPid = 0;
}

double CBenchProcess::CpuMs() const
{
    FILETIME ftCreation = {}, ftExit = {}, ftKernel = {}, ftUser = {};
    if (!m_process || !GetProcessTimes(m_process.Get(), &ftCreation, &ftExit, &ftKernel, &ftUser))
        return 0;
    return static_cast<double>(FileTimeTicks(ftKernel) + FileTimeTicks(ftUser)) / 10000.0;
}

DWORD CBenchProcess::HandleCount() const
{
    DWORD cHandles = 0;
    if (m_process && GetProcessHandleCount(m_process.Get(), &cHandles) && cHandles != 0)
        return cHandles;
    return CountHandlesInSystemList(m_dwPid);
}

SIZE_T CBenchProcess::PrivateBytes() const
{
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    if (m_process.Get() == nullptr ||
        !GetProcessMemoryInfo(m_process.Get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters)))
        return 0;
    return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}

HWND CBenchProcess::FindWindowOfClass(const wchar_t* pszClass) const
{
    FindWindowRequest request = {m_dwPid, pszClass, nullptr};
    EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&request));
    return request.hwndFound;
}

bool CBenchProcess::PostClose(const wchar_t* pszClass) const
{
    const HWND hwnd = FindWindowOfClass(pszClass);
    return hwnd != nullptr && PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

bool CBenchProcess::WaitForWindow(const wchar_t* pszClass, DWORD dwTimeoutMs, HWND* phwnd) const
{
    const ULONGLONG ullDeadline = GetTickCount64() + dwTimeoutMs;
    HWND hwnd = nullptr;
    while ((hwnd = FindWindowOfClass(pszClass)) == nullptr)
    {
        if (GetTickCount64() >= ullDeadline || !IsRunning())
            return false;
        Sleep(kWindowPollMs);
    }
    if (phwnd)
        *phwnd = hwnd;
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, dwTimeoutMs, &result) != 0;
}
