// bench_driver: runs the benchmark's sections under Wine and prints their figures as one Markdown
// table on stdout (progress goes to stderr).
//   bench_driver [--quick] [--only <section>,...] [--agent-sizes <readers>x<keys>,...]
//                                                   the benchmark (run-bench.sh runs it); a section is
//                                                   agent, service, idle or a name in wmain's list
//   bench_driver --check                            starts each helper program once
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string>

#include "Bench.h"
#include "BenchCards.h"
#include "BenchProcess.h"
#include "ServiceClient.h"
#include "SimControl.h"

namespace
{
// The rows the peer check's table read leaves behind live 60 s; the service's other figures wait
// for them to go.
constexpr DWORD kTimeWaitLifetimeMs = 70000;
constexpr DWORD kCheckTimeoutMs = 30000;

// True when the run takes every section, or --only names the section or its group.
bool IsSelected(const std::wstring& only, const wchar_t* pszName, const wchar_t* pszGroup)
{
    const std::wstring list = L"," + only + L",";
    return only.empty() || list.find(L"," + std::wstring(pszName) + L",") != std::wstring::npos ||
           list.find(L"," + std::wstring(pszGroup) + L",") != std::wstring::npos;
}

// Wine's ntdll exports its version; Windows' does not.
bool IsUnderWine()
{
    const HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    return hNtdll != nullptr && GetProcAddress(hNtdll, "wine_get_version") != nullptr;
}

int Fail(const wchar_t* pszReason)
{
    Progress(L"check failed: %ls", pszReason);
    return 1;
}
}  // namespace

int RunSelfCheck()
{
    if (!LoadCertificateTemplate())
        return Fail(L"no template certificate beside the driver");

    CBenchProcess trivial;
    if (!trivial.Start(kTrivialProgram) || !trivial.WaitForWindow(kTrivialWindowClass, kCheckTimeoutMs))
        return Fail(L"the trivial program did not start");
    if (!trivial.PostClose(kTrivialWindowClass) || !trivial.WaitExit(kCheckTimeoutMs))
        return Fail(L"the trivial program did not end on WM_CLOSE");

    CWinsockSession winsock;
    CBenchProcess bare;
    DWORD dwPort = 0;
    std::string pace;
    std::string cache;
    DeletePortValue(kBenchKey, kBareAccess);
    if (!winsock.IsStarted() || !bare.Start(kBareServerProgram) ||
        !WaitForPort(kBenchKey, kBareAccess, kCheckTimeoutMs, &dwPort) ||
        !Exchange(dwPort, "PACE#Reader#4#0", CloseKind::Graceful, kCheckTimeoutMs, &pace) ||
        !Exchange(dwPort, "CACHE#Reader#1", CloseKind::Abortive, kCheckTimeoutMs, &cache) || pace != "1234" ||
        cache != "OK")
        return Fail(L"the bare server did not answer PACE and CACHE");

    // The minimal agent keeps "MY" in step with one card.
    const std::vector<SimKey> keys = MakeCardKeys(0, 3);
    const CThumbprints thumbprints = ThumbprintsOf(keys);
    CMyStoreWatch watch;
    ClearMyStore();
    CKernelHandle ready(CreateEventW(nullptr, TRUE, FALSE, L"Local\\tavRoBenchCheckReady"));
    CBenchProcess minimal;
    if (!watch.IsReady() || SimReset() != ERROR_SUCCESS || SimAddReader(L"Check Reader") != ERROR_SUCCESS || !ready ||
        !minimal.Start(kAgentBaselineProgram, L"Local\\tavRoBenchCheckReady") ||
        WaitForSingleObject(ready.Get(), kCheckTimeoutMs) != WAIT_OBJECT_0)
        return Fail(L"the minimal agent did not start");
    if (SimInsertCard(L"Check Reader", kBenchAtr, false, keys) != ERROR_SUCCESS ||
        !watch.WaitFor(thumbprints, true, kCheckTimeoutMs))
        return Fail(L"the minimal agent did not add the card's certificates");
    if (SimRemoveCard(L"Check Reader") != ERROR_SUCCESS || !watch.WaitFor(thumbprints, false, kCheckTimeoutMs))
        return Fail(L"the minimal agent did not delete the card's certificates");
    // Under Wine the CPU figures come from Linux's scheduler: without the program's Linux process they
    // would fall back to 10 ms ticks.
    if (IsUnderWine() && minimal.ReadCpu().threadsMs < 0)
        return Fail(L"the minimal agent's Linux process was not found: its CPU time is known only in 10 ms ticks");
    SimReset();
    Progress(L"check passed: the trivial program, the bare server and the minimal agent work");
    return 0;
}

int wmain(int argc, wchar_t** argv)
{
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    CBenchOptions options;
    std::wstring only;
    for (int i = 1; i < argc; ++i)
    {
        const std::wstring argument = argv[i];
        if (argument == L"--check")
            return RunSelfCheck();
        if (argument == L"--quick")
            options.bQuick = true;
        else if (argument == L"--only" && i + 1 < argc)
            only = argv[++i];
        else if (argument == L"--agent-sizes" && i + 1 < argc)
            options.agentSizes = argv[++i];
        else
        {
            fprintf(stderr, "usage: bench_driver [--quick] [--only section,...] [--agent-sizes RxK,...] | --check\n");
            return 2;
        }
    }
    if (!LoadCertificateTemplate())
    {
        Progress(L"no template certificate beside the driver");
        return 1;
    }

    CFigureList agent;
    CFigureList service;
    CFigureList peerCheck;
    CFigureList idle;
    // In the order they run. The peer check's table read comes first, while the TCP table holds nothing
    // of this run; the loop comes last: its graceful closes leave a TIME_WAIT row per connection for a
    // minute, and so do the table read's rows, which the other service figures wait out.
    const struct
    {
        const wchar_t* pszName;
        const wchar_t* pszGroup;
        void (*pfnRun)(const CBenchOptions&, CFigureList*);
        CFigureList* pFigures;
    } sections[] = {
        {L"peer-check", L"service", RunPeerCheckCost, &peerCheck},
        {L"agent-cycles", L"agent", RunAgentCardCycles, &agent},
        {L"agent-start", L"agent", RunAgentStartAndClose, &agent},
        {L"agent-growth", L"agent", RunAgentGrowth, &agent},
        {L"service-latency", L"service", RunServiceLatencyAndThroughput, &service},
        {L"service-start", L"service", RunServiceStart, &service},
        {L"service-dialog", L"service", RunServiceDialogWaits, &service},
        {L"service-growth", L"service", RunServiceGrowth, &service},
        {L"idle", L"idle", RunIdle, &idle},
        {L"service-loop", L"service", RunServiceLoop, &service},
        {L"service-floods", L"service", RunServiceFloods, &service},
    };
    bool bTableReadRan = false;
    for (const auto& section : sections)
    {
        if (!IsSelected(only, section.pszName, section.pszGroup))
            continue;
        if (section.pfnRun == RunPeerCheckCost)
            bTableReadRan = true;
        else if (bTableReadRan && wcscmp(section.pszGroup, L"service") == 0)
        {
            WaitForQuietTcpTable(kTimeWaitLifetimeMs);
            bTableReadRan = false;
        }
        const size_t cBefore = section.pFigures->size();
        const double t0 = NowMs();
        section.pfnRun(options, section.pFigures);
        Progress(L"%ls done in %.0f s", section.pszName, (NowMs() - t0) / 1000);
        for (size_t i = cBefore; i < section.pFigures->size(); ++i)
            (*section.pFigures)[i]->Print(stderr);
    }

    PrintTableHeader();
    const struct
    {
        const wchar_t* pszTitle;
        const CFigureList* pFigures;
    } groups[] = {{L"agent (tavRoCertProp)", &agent},
                  {L"service (tavRoUI)", &service},
                  {L"service: the peer check's TCP table read, by table size", &peerCheck},
                  {L"idle", &idle}};
    for (const auto& group : groups)
    {
        if (group.pFigures->empty())
            continue;
        PrintSection(group.pszTitle);
        for (const auto& pFigure : *group.pFigures)
            pFigure->Print(stdout);
    }
    return 0;
}
