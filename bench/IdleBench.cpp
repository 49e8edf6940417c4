// Both programs left alone, against a Wine program that does nothing: their CPU over equal windows,
// and what Wine's server spends meanwhile against what it spends for the idle program alone.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "Bench.h"
#include "BenchProcess.h"
#include "Handles.h"
#include "ServiceClient.h"
#include "SimControl.h"

namespace
{
constexpr DWORD kStartTimeoutMs = 30000;
// Linux reports process times in clock ticks of 10 ms (USER_HZ is 100 on this platform).
constexpr double kMsPerClockTick = 10;

// CPU of the prefix's Wine server so far, in milliseconds, read from Linux's /proc through Wine's
// Z: drive; the run script passes the server's Linux PID. Negative when unknown.
double WineServerCpuMs()
{
    // The run script's environment variable must hold the server's Linux PID. Without it, every
    // server figure is reported as unknown.
    const char* pszPid = getenv("TAVRO_BENCH_WINESERVER_PID");
    if (pszPid == nullptr || *pszPid == '\0')
        return -1;
    const std::wstring path = L"Z:\\proc\\" + std::wstring(pszPid, pszPid + strlen(pszPid)) + L"\\stat";
    CFileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
    // Reads at most 1023 bytes into the zeroed buffer, so the text always ends in a NUL for
    // strrchr and the scan below.
    char szStat[1024] = {};
    DWORD cbRead = 0;
    if (!file || !ReadFile(file.Get(), szStat, sizeof(szStat) - 1, &cbRead, nullptr))
        return -1;
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const char* p = strrchr(szStat, ')');
    if (p == nullptr)
        return -1;
    unsigned long long ullTicks = 0;
    // The command counts as field 2, so the first token after ')' becomes field 3. The loop stops
    // after field 15. If the line ends sooner, field stays below 15 and the result is -1.
    int field = 2;
    for (++p; *p != '\0' && field < 15;)
    {
        while (*p == ' ')
            ++p;
        ++field;
        const char* pEnd = p;
        while (*pEnd != ' ' && *pEnd != '\0')
            ++pEnd;
        if (field == 14 || field == 15)
            ullTicks += strtoull(p, nullptr, 10);
        p = pEnd;
    }
    // A utime of 250 and an stime of 50 ticks gives 300 × 10 = 3000 ms.
    return field == 15 ? static_cast<double>(ullTicks) * kMsPerClockTick : -1;
}

// Percent of a core that Wine's server spent over a wait of dwMs; negative when unknown.
double WineServerPercentOver(DWORD dwMs)
{
    const double cpu0 = WineServerCpuMs();
    const double t0 = NowMs();
    Sleep(dwMs);
    const double cpu1 = WineServerCpuMs();
    // The wall time is measured, not dwMs, so an oversleep does not inflate the rate. For example,
    // 20 ms of server CPU over 2000 ms is 1 %.
    return cpu0 < 0 || cpu1 < 0 ? -1 : (cpu1 - cpu0) * 100 / (NowMs() - t0);
}
}  // namespace

void RunIdle(const CBenchOptions& options, CFigureList* pFigures)
{
    // Quick runs use 5 windows of 2 s, a 10 s span. Full runs use 6 windows of 10 s, a 60 s span.
    const int cWindows = options.bQuick ? 5 : 6;
    const DWORD dwWindowMs = options.bQuick ? 2000 : 10000;
    const std::wstring span = FormatNumber(cWindows * dwWindowMs / 1000.0) + L" s";
    // Field order is kind, ratio, median: the goal is a median of at most 0.2 % of a core. The
    // ratio to the idle program is printed but not judged.
    const CGoal goal{CGoal::MedianAtMost, 0, 0.2};
    CFigure& agent = AddFigure(pFigures, L"agent: idle CPU over " + span + L" (a reader, no card)", L"% of a core",
                               L"idle Wine program", goal);
    CFigure& service = AddFigure(pFigures, L"service: idle CPU over " + span, L"% of a core", L"idle Wine program", goal);
    Progress(L"idle: the idle program alone for %lu ms, then %d windows of %lu ms with both programs", dwWindowMs,
             cWindows, dwWindowMs);

    CBenchProcess trivialProcess;
    if (!trivialProcess.Start(kTrivialProgram) || !trivialProcess.WaitForWindow(kTrivialWindowClass, kStartTimeoutMs))
    {
        agent.SetFailed(L"the idle program did not start");
        service.SetFailed(L"the idle program did not start");
        return;
    }
    // Measured with only the idle program running, before the agent and service start, so it
    // serves as the server's baseline for the note.
    const double serverAlonePercent = WineServerPercentOver(dwWindowMs);

    CBenchProcess agentProcess;
    CBenchProcess serviceProcess;
    DWORD dwPort = 0;
    // The port value is removed before the service starts, so the wait below succeeds only on a
    // value written after this point.
    DeletePortValue(kServiceKey, kSrvAccess);
    if (SimReset() != ERROR_SUCCESS || SimAddReader(L"Bench Reader") != ERROR_SUCCESS ||
        !agentProcess.Start(kAgentProgram) || !agentProcess.WaitForWindow(kAgentWindowClass, kStartTimeoutMs) ||
        !serviceProcess.Start(kServiceProgram) || !WaitForPort(kServiceKey, kSrvAccess, kStartTimeoutMs, &dwPort))
    {
        agent.SetFailed(L"the programs did not start");
        service.SetFailed(L"the programs did not start");
        return;
    }
    // Start-up work is not idling.
    Sleep(dwWindowMs / 2);
    double agentTotal = 0;
    double serviceTotal = 0;
    double trivialTotal = 0;
    const double serverCpu0 = WineServerCpuMs();
    const double tServer0 = NowMs();
    // Each window is one round with one sample per program, so a full run gives six rounds, enough
    // for Interval. A window in which the idle program used no ticks gives that round no ratio.
    for (int i = 0; i < cWindows; ++i)
    {
        const double agentCpu = agentProcess.CpuMs();
        const double serviceCpu = serviceProcess.CpuMs();
        const double trivialCpu = trivialProcess.CpuMs();
        const double t0 = NowMs();
        Sleep(dwWindowMs);
        // The percent factor comes from the measured window length. For example, 20 ms of CPU in a
        // 10,000 ms window is 0.2 %.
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
        // Dividing each window's percent by the window count averages the windows. The windows are
        // equal, so this matches the CPU over the whole span.
        agentTotal += agentPercent / cWindows;
        serviceTotal += servicePercent / cWindows;
        trivialTotal += trivialPercent / cWindows;
    }
    const double serverCpu1 = WineServerCpuMs();
    const double serverBothPercent =
        serverCpu0 < 0 || serverCpu1 < 0 ? -1 : (serverCpu1 - serverCpu0) * 100 / (NowMs() - tServer0);
    // One 10 ms tick over the span sets the resolution: 1000 / 10000 = 0.1 % in quick runs, and
    // about 0.017 % over 60 s.
    std::wstring note = L"whole span: agent " + FormatNumber(agentTotal) + L" %, service " + FormatNumber(serviceTotal) +
                        L" %, idle program " + FormatNumber(trivialTotal) + L" % (one 10 ms tick is " +
                        FormatNumber(1000.0 / (cWindows * dwWindowMs)) + L" %); Wine's server: ";
    note += serverBothPercent < 0 ? std::wstring(L"not known")
                                  : FormatNumber(serverBothPercent) + L" % with both programs idle, " +
                                        FormatNumber(serverAlonePercent) + L" % with the idle program alone";
    agent.SetNote(note);
    service.SetNote(note);
    serviceProcess.Terminate();
    // The port value is removed again after the service is terminated.
    DeletePortValue(kServiceKey, kSrvAccess);
}
