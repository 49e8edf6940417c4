// Both programs left alone, against a Wine program that does nothing: CPU over equal windows.
#include <windows.h>

#include "Bench.h"
#include "BenchProcess.h"
#include "ServiceClient.h"
#include "SimControl.h"

namespace
{
constexpr DWORD kStartTimeoutMs = 30000;

bool WaitForWindow(const CBenchProcess& process, const wchar_t* pszClass)
{
    const ULONGLONG ullDeadline = GetTickCount64() + kStartTimeoutMs;
    HWND hwnd = nullptr;
    while ((hwnd = process.FindWindowOfClass(pszClass)) == nullptr)
    {
        if (GetTickCount64() >= ullDeadline || !process.IsRunning())
            return false;
        Sleep(10);
    }
    DWORD_PTR result = 0;
    return SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, kStartTimeoutMs, &result) != 0;
}
}  // namespace

void RunIdle(const CBenchOptions& options, CFigureList* pFigures)
{
    const int cWindows = options.bQuick ? 5 : 6;
    const DWORD dwWindowMs = options.bQuick ? 2000 : 10000;
    const std::wstring span = FormatNumber(cWindows * dwWindowMs / 1000.0) + L" s";
    const CGoal goal{CGoal::MedianAtMost, 0, 0.2};
    CFigure& agent = AddFigure(pFigures, L"agent: idle CPU over " + span + L" (a reader, no card)", L"% of a core",
                               L"idle Wine program", goal);
    CFigure& service = AddFigure(pFigures, L"service: idle CPU over " + span, L"% of a core", L"idle Wine program", goal);
    Progress(L"idle: %d windows of %lu ms", cWindows, dwWindowMs);

    CBenchProcess agentProcess;
    CBenchProcess serviceProcess;
    CBenchProcess trivialProcess;
    DWORD dwPort = 0;
    DeletePortValue(kServiceKey, kSrvAccess);
    if (SimReset() != ERROR_SUCCESS || SimAddReader(L"Bench Reader") != ERROR_SUCCESS ||
        !agentProcess.Start(kAgentProgram) || !WaitForWindow(agentProcess, kAgentWindowClass) ||
        !serviceProcess.Start(kServiceProgram) || !WaitForPort(kServiceKey, kSrvAccess, kStartTimeoutMs, &dwPort) ||
        !trivialProcess.Start(kTrivialProgram) || !WaitForWindow(trivialProcess, kTrivialWindowClass))
    {
        agent.SetFailed(L"the programs did not start");
        service.SetFailed(L"the programs did not start");
        return;
    }
    // Start-up work is not idling: one window's worth of settling first.
    Sleep(dwWindowMs / 2);
    double agentTotal = 0;
    double serviceTotal = 0;
    double trivialTotal = 0;
    for (int i = 0; i < cWindows; ++i)
    {
        const double agentCpu = agentProcess.CpuMs();
        const double serviceCpu = serviceProcess.CpuMs();
        const double trivialCpu = trivialProcess.CpuMs();
        const double t0 = NowMs();
        Sleep(dwWindowMs);
        const double percentPerMs = 100.0 / (NowMs() - t0);
        const double agentPercent = (agentProcess.CpuMs() - agentCpu) * percentPerMs;
        const double servicePercent = (serviceProcess.CpuMs() - serviceCpu) * percentPerMs;
        const double trivialPercent = (trivialProcess.CpuMs() - trivialCpu) * percentPerMs;
        agent.BeginRound();
        service.BeginRound();
        agent.AddSubject(agentPercent);
        agent.AddBaseline(trivialPercent);
        service.AddSubject(servicePercent);
        service.AddBaseline(trivialPercent);
        agentTotal += agentPercent / cWindows;
        serviceTotal += servicePercent / cWindows;
        trivialTotal += trivialPercent / cWindows;
    }
    const std::wstring note = L"whole span: agent " + FormatNumber(agentTotal) + L" %, service " +
                              FormatNumber(serviceTotal) + L" %, idle program " + FormatNumber(trivialTotal) +
                              L" %; CPU counted in 10 ms ticks; Wine's own server not counted";
    agent.SetNote(note);
    service.SetNote(note);
    DeletePortValue(kServiceKey, kSrvAccess);
}
