// The agent against the minimal program that keeps "MY" in step with the cards (bench_agent_baseline):
// card in → certificates visible to another process, card out → gone, CPU per card cycle; the agent's
// start and close against a trivial program's; handles and private bytes over many card cycles.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Bench.h"
#include "BenchCards.h"
#include "BenchProcess.h"
#include "SimControl.h"

namespace
{
const wchar_t kCardTypeName[] = L"tavRo Bench Card";
const wchar_t kAgainstMinimal[] = L"minimal agent";
const wchar_t kAgainstTrivial[] = L"trivial program";
// Bounds a step that normally takes milliseconds; only a broken program reaches it.
constexpr DWORD kStepTimeoutMs = 30000;

struct CCardSet
{
    std::vector<std::wstring> readers;
    std::vector<std::vector<SimKey>> keys;
    CThumbprints thumbprints;  // of every card together
};

CCardSet MakeCardSet(DWORD cReaders, DWORD cKeys)
{
    CCardSet set;
    for (DWORD i = 0; i < cReaders; ++i)
    {
        set.readers.push_back(L"Bench Reader " + std::to_wstring(i));
        set.keys.push_back(MakeCardKeys(i, cKeys));
        const CThumbprints thumbprints = ThumbprintsOf(set.keys.back());
        set.thumbprints.insert(set.thumbprints.end(), thumbprints.begin(), thumbprints.end());
    }
    return set;
}

bool PrepareWorld(const CCardSet& set)
{
    ClearMyStore();
    if (SimReset() != ERROR_SUCCESS ||
        SimAddCardType(kCardTypeName, kBenchAtr, std::vector<BYTE>(kBenchAtr.size(), 0xFF)) != ERROR_SUCCESS)
        return false;
    for (const std::wstring& reader : set.readers)
    {
        if (SimAddReader(reader) != ERROR_SUCCESS)
            return false;
    }
    return true;
}

bool InsertAll(const CCardSet& set)
{
    for (size_t i = 0; i < set.readers.size(); ++i)
    {
        if (SimInsertCard(set.readers[i], kBenchAtr, false, set.keys[i]) != ERROR_SUCCESS)
            return false;
    }
    return true;
}

bool RemoveAll(const CCardSet& set)
{
    for (const std::wstring& reader : set.readers)
    {
        if (SimRemoveCard(reader) != ERROR_SUCCESS)
            return false;
    }
    return true;
}

enum class Keeper
{
    Agent,
    Minimal,
};

// The agent or the minimal program, started and ready: its first look at the readers is done.
class CKeeperProcess
{
public:
    bool Start(Keeper kind)
    {
        m_kind = kind;
        if (kind == Keeper::Minimal)
        {
            m_ready.Reset(CreateEventW(nullptr, TRUE, FALSE, kReadyEventName));
            return m_ready && ResetEvent(m_ready.Get()) &&
                   m_process.Start(kAgentBaselineProgram, kReadyEventName) &&
                   WaitForSingleObject(m_ready.Get(), kStepTimeoutMs) == WAIT_OBJECT_0;
        }
        // The agent's message loop runs only after its monitor's first pass.
        return m_process.Start(kAgentProgram) && m_process.WaitForWindow(kAgentWindowClass, kStepTimeoutMs);
    }

    void Stop()
    {
        if (m_kind == Keeper::Agent && m_process.PostClose(kAgentWindowClass))
            m_process.WaitExit(kStepTimeoutMs);
        m_process.Terminate();
    }

    CBenchProcess& Process() { return m_process; }

private:
    static constexpr const wchar_t* kReadyEventName = L"Local\\tavRoBenchMinimalAgentReady";
    Keeper m_kind = Keeper::Agent;
    CBenchProcess m_process;
    CKernelHandle m_ready;
};

struct CCycleFigures
{
    CFigure* pIn;
    CFigure* pOut;
    CFigure* pCpu;
    int* pcCpuFromTicks;  // rounds whose CPU time came from the 10 ms ticks (CBenchProcess::CpuMsBetween)
};

// cCycles card cycles with one program, after one that is not counted: the first card of a process
// pays for loading the smart-card and store code, which says nothing about either program.
// False (with a reason) when a step did not happen.
bool RunRound(Keeper kind, const CCardSet& set, int cCycles, CMyStoreWatch* pWatch, const CCycleFigures& figures,
              std::wstring* pReason)
{
    CKeeperProcess keeper;
    if (!keeper.Start(kind))
    {
        *pReason = kind == Keeper::Agent ? L"the agent did not start" : L"the minimal agent did not start";
        return false;
    }
    if (!InsertAll(set) || !pWatch->WaitFor(set.thumbprints, true, kStepTimeoutMs) || !RemoveAll(set) ||
        !pWatch->WaitFor(set.thumbprints, false, kStepTimeoutMs))
    {
        *pReason = L"the first card cycle did not complete";
        keeper.Stop();
        return false;
    }
    const CBenchProcess::CCpuReading cpuStart = keeper.Process().ReadCpu();
    for (int i = 0; i < cCycles; ++i)
    {
        double t0 = NowMs();
        if (!InsertAll(set) || !pWatch->WaitFor(set.thumbprints, true, kStepTimeoutMs))
        {
            *pReason = L"certificates did not appear";
            keeper.Stop();
            return false;
        }
        const double inMs = NowMs() - t0;
        t0 = NowMs();
        if (!RemoveAll(set) || !pWatch->WaitFor(set.thumbprints, false, kStepTimeoutMs))
        {
            *pReason = L"certificates did not go";
            keeper.Stop();
            return false;
        }
        const double outMs = NowMs() - t0;
        if (kind == Keeper::Agent)
        {
            figures.pIn->AddSubject(inMs);
            figures.pOut->AddSubject(outMs);
        }
        else
        {
            figures.pIn->AddBaseline(inMs);
            figures.pOut->AddBaseline(outMs);
        }
    }
    bool bPrecise = false;
    const double cpuPerCycle = CBenchProcess::CpuMsBetween(cpuStart, keeper.Process().ReadCpu(), &bPrecise) / cCycles;
    if (!bPrecise)
        ++*figures.pcCpuFromTicks;
    if (kind == Keeper::Agent)
        figures.pCpu->AddSubject(cpuPerCycle);
    else
        figures.pCpu->AddBaseline(cpuPerCycle);
    keeper.Stop();
    return true;
}

// Many short rounds: each one starts its program afresh, and the more often the two alternate, the
// less a change in the machine's load can favour one of them. A size whose goals the rounds leave
// undecided (an interval that straddles its goal) gets more rounds, up to cRoundsMax.
struct CCardSize
{
    DWORD cReaders;
    DWORD cKeys;
    int cRoundsFull;
    int cRoundsMax;
    // Per program and round, after the uncounted first. A program start costs far more than a cycle,
    // so longer rounds are cheap, and they average out more of the load's swings within a CPU sample.
    int cCyclesFull;
};

std::wstring SizeText(const CCardSize& size)
{
    return std::to_wstring(size.cReaders) + L"×" + std::to_wstring(size.cKeys);
}

// True when the run takes every size, or the list ("16x3,4x3") names this one.
bool IsSizeSelected(const std::wstring& sizes, const CCardSize& size)
{
    const std::wstring name = std::to_wstring(size.cReaders) + L"x" + std::to_wstring(size.cKeys);
    return sizes.empty() || (L"," + sizes + L",").find(L"," + name + L",") != std::wstring::npos;
}

struct CGrowth
{
    DWORD cHandlesAtStart = 0;
    DWORD cHandlesAtEnd = 0;
    double bytesAtStart = 0;
    double bytesAtEnd = 0;
    double bytesPerCycle = 0;    // over the second half, so first-use allocations do not count
    double handlesPerCycle = 0;
    double cpuMsPerCycle = 0;    // over all cycles after the first
    bool bCpuPrecise = false;    // CBenchProcess::CpuMsBetween
    int cCyclesDone = 0;
};

bool MeasureGrowth(Keeper kind, const CCardSet& set, int cCycles, CMyStoreWatch* pWatch, CGrowth* pGrowth,
                   std::wstring* pReason)
{
    CKeeperProcess keeper;
    if (!keeper.Start(kind))
    {
        *pReason = L"the program did not start";
        return false;
    }
    CBenchProcess& process = keeper.Process();
    pGrowth->cHandlesAtStart = process.HandleCount();
    pGrowth->bytesAtStart = static_cast<double>(process.PrivateBytes());
    CBenchProcess::CCpuReading cpuAfterFirst;  // the first card pays for loading the smart-card and store code
    const int cCheckpoints = 10;
    std::vector<double> cycles, bytes, handles;
    for (int i = 1; i <= cCycles; ++i)
    {
        if (!InsertAll(set) || !pWatch->WaitFor(set.thumbprints, true, kStepTimeoutMs) || !RemoveAll(set) ||
            !pWatch->WaitFor(set.thumbprints, false, kStepTimeoutMs))
        {
            *pReason = L"a card cycle did not complete";
            keeper.Stop();
            return false;
        }
        pGrowth->cCyclesDone = i;
        if (i == 1)
            cpuAfterFirst = process.ReadCpu();
        if (i % (cCycles / cCheckpoints) == 0 && i > cCycles / 2)
        {
            cycles.push_back(i);
            bytes.push_back(static_cast<double>(process.PrivateBytes()));
            handles.push_back(process.HandleCount());
        }
    }
    pGrowth->cpuMsPerCycle =
        CBenchProcess::CpuMsBetween(cpuAfterFirst, process.ReadCpu(), &pGrowth->bCpuPrecise) / (cCycles - 1);
    pGrowth->cHandlesAtEnd = process.HandleCount();
    pGrowth->bytesAtEnd = static_cast<double>(process.PrivateBytes());
    pGrowth->bytesPerCycle = Slope(cycles, bytes);
    pGrowth->handlesPerCycle = Slope(cycles, handles);
    keeper.Stop();
    return true;
}

// One round of each program, the order swapped every round so a drift of the machine's load favours
// neither.
bool RunRoundPair(int round, const CCardSet& set, int cCycles, CMyStoreWatch* pWatch, const CCycleFigures& figures,
                  std::wstring* pReason)
{
    for (CFigure* pFigure : {figures.pIn, figures.pOut, figures.pCpu})
        pFigure->BeginRound();
    const Keeper first = round % 2 == 0 ? Keeper::Minimal : Keeper::Agent;
    const Keeper second = first == Keeper::Agent ? Keeper::Minimal : Keeper::Agent;
    return RunRound(first, set, cCycles, pWatch, figures, pReason) &&
           RunRound(second, set, cCycles, pWatch, figures, pReason);
}

// Where the CPU figures came from: Linux's per-thread scheduler times (nanoseconds), unless some
// samples had to fall back to GetProcessTimes, which Wine counts in 10 ms ticks.
std::wstring CpuSourceNote(int cFromTicks)
{
    if (cFromTicks == 0)
        return L"CPU from Linux's per-thread scheduler times (ns)";
    return L"CPU from Linux's per-thread scheduler times, " + std::to_wstring(cFromTicks) +
           L" samples from GetProcessTimes (10 ms ticks)";
}

bool AnyUndecided(const CCycleFigures& figures)
{
    for (const CFigure* pFigure : {figures.pIn, figures.pOut, figures.pCpu})
    {
        if (pFigure->Goal() == GoalState::Undecided)
            return true;
    }
    return false;
}
}  // namespace

void RunAgentCardCycles(const CBenchOptions& options, CFigureList* pFigures)
{
    static const CCardSize s_sizes[] = {
        {1, 3, 20, 40, 16}, {1, 8, 16, 32, 10}, {1, 50, 8, 14, 3}, {4, 3, 12, 24, 6}, {16, 3, 8, 14, 3}};
    const double kInGoal = 1.5;
    const double kOutGoal = 1.5;
    const double kCpuGoal = 2;
    CMyStoreWatch watch;
    for (const CCardSize& size : s_sizes)
    {
        if (!IsSizeSelected(options.agentSizes, size))
            continue;
        const std::wstring text = SizeText(size);
        const bool bFirst = size.cReaders == 1 && size.cKeys == 3;
        const CGoal inGoal = bFirst ? CGoal{CGoal::RatioAtMostAndMedianAtMost, kInGoal, 20}
                                    : CGoal{CGoal::RatioAtMost, kInGoal, 0};
        int cCpuFromTicks = 0;
        CCycleFigures figures = {
            &AddFigure(pFigures, L"agent: card in → all certificates visible, " + text, L"ms", kAgainstMinimal, inGoal),
            &AddFigure(pFigures, L"agent: card out → all certificates gone, " + text, L"ms", kAgainstMinimal,
                       CGoal{CGoal::RatioAtMost, kOutGoal, 0}),
            &AddFigure(pFigures, L"agent: CPU per card cycle, " + text, L"ms", kAgainstMinimal,
                       CGoal{CGoal::RatioAtMost, kCpuGoal, 0}),
            &cCpuFromTicks,
        };
        const int cRounds = options.bQuick ? std::max(4, size.cRoundsFull / 2) : size.cRoundsFull;
        const int cRoundsMax = options.bQuick ? cRounds : size.cRoundsMax;
        const int cCycles = options.bQuick ? std::max(2, size.cCyclesFull / 2) : size.cCyclesFull;
        Progress(L"agent card cycles %ls: %d rounds of %d cycles each (up to %d rounds while a goal is undecided)",
                 text.c_str(), cRounds, cCycles, cRoundsMax);

        CLoadSpan load;
        load.start = LoadAverageNow();
        const CCardSet set = MakeCardSet(size.cReaders, size.cKeys);
        std::wstring reason;
        if (!watch.IsReady() || !PrepareWorld(set))
            reason = L"the simulated world or \"MY\" could not be prepared";
        int round = 0;
        for (; round < cRounds && reason.empty(); ++round)
            RunRoundPair(round, set, cCycles, &watch, figures, &reason);
        // Two at a time, so each program still goes first as often as the other.
        for (; round + 1 < cRoundsMax && reason.empty() && AnyUndecided(figures); round += 2)
        {
            if (RunRoundPair(round, set, cCycles, &watch, figures, &reason))
                RunRoundPair(round + 1, set, cCycles, &watch, figures, &reason);
        }
        load.end = LoadAverageNow();
        for (CFigure* pFigure : {figures.pIn, figures.pOut, figures.pCpu})
        {
            if (!reason.empty())
                pFigure->SetFailed(reason);
            pFigure->SetNote(LoadNote(load));
        }
        figures.pCpu->AppendNote(CpuSourceNote(cCpuFromTicks) + L" over each round's cycles");
        ClearMyStore();
    }
}

void RunAgentStartAndClose(const CBenchOptions& options, CFigureList* pFigures)
{
    CFigure& start = AddFigure(pFigures, L"agent: start → present card's certificates visible", L"ms", kAgainstTrivial,
                               CGoal{CGoal::RatioAtMost, 2, 0});
    CFigure& close = AddFigure(pFigures, L"agent: WM_CLOSE → exit (card in, certificates removed)", L"ms", kAgainstTrivial);
    start.SetNote(L"trivial program: start → its window answers");
    // A start takes well under a second: a start whose interval still straddles its goal gets more rounds.
    const int cRounds = options.bQuick ? 3 : 8;
    const int cRoundsMax = options.bQuick ? 3 : 24;
    const int cPerRound = 2;  // per program
    Progress(L"agent start and close: %d rounds (up to %d while the start's goal is undecided)", cRounds, cRoundsMax);

    const CCardSet set = MakeCardSet(1, 3);
    CMyStoreWatch watch;
    std::wstring reason;
    if (!watch.IsReady() || !PrepareWorld(set) || !InsertAll(set))
        reason = L"the simulated world could not be prepared";
    for (int round = 0;
         reason.empty() && (round < cRounds || (round < cRoundsMax && start.Goal() == GoalState::Undecided)); ++round)
    {
        start.BeginRound();
        close.BeginRound();
        for (int i = 0; i < 2 * cPerRound && reason.empty(); ++i)
        {
            CBenchProcess process;
            double t0 = NowMs();
            if ((i + round) % 2 == 0)
            {
                if (!process.Start(kTrivialProgram) || !process.WaitForWindow(kTrivialWindowClass, kStepTimeoutMs))
                {
                    reason = L"the trivial program did not start";
                    break;
                }
                start.AddBaseline(NowMs() - t0);
                t0 = NowMs();
                if (!process.PostClose(kTrivialWindowClass) || !process.WaitExit(kStepTimeoutMs))
                {
                    reason = L"the trivial program did not end";
                    break;
                }
                close.AddBaseline(NowMs() - t0);
                continue;
            }
            if (!process.Start(kAgentProgram) || !watch.WaitFor(set.thumbprints, true, kStepTimeoutMs))
            {
                reason = L"the agent did not import the present card";
                break;
            }
            start.AddSubject(NowMs() - t0);
            // Closed only once its message loop runs, as a log-off would find it.
            HWND hwnd = nullptr;
            if (!process.WaitForWindow(kAgentWindowClass, kStepTimeoutMs, &hwnd))
            {
                reason = L"the agent's window did not answer";
                break;
            }
            t0 = NowMs();
            if (!PostMessageW(hwnd, WM_CLOSE, 0, 0) || !process.WaitExit(kStepTimeoutMs))
            {
                reason = L"the agent did not end";
                break;
            }
            close.AddSubject(NowMs() - t0);
            if (!watch.WaitFor(set.thumbprints, false, kStepTimeoutMs))
                reason = L"the agent left certificates behind";
        }
    }
    if (!reason.empty())
    {
        start.SetFailed(reason);
        close.SetFailed(reason);
    }
    ClearMyStore();
}

void RunAgentGrowth(const CBenchOptions& options, CFigureList* pFigures)
{
    const int cCycles = options.bQuick ? 100 : 1000;
    // The minimal agent shows what Wine's own store code keeps per cycle; fewer cycles tell that.
    const int cMinimalCycles = options.bQuick ? 100 : 500;
    const std::wstring suffix = L" after " + std::to_wstring(cCycles) + L" card cycles (1×3)";
    CFigure& handles = AddFigure(pFigures, L"agent: handles" + suffix, L"handles", L"after start");
    CFigure& bytes = AddFigure(pFigures, L"agent: private bytes" + suffix, L"KB", L"after start");
    CFigure& cpu = AddFigure(pFigures, L"agent: CPU per card cycle, 1×3, over all those cycles", L"ms", kAgainstMinimal);
    Progress(L"agent growth: %d card cycles for the agent, %d for the minimal agent", cCycles, cMinimalCycles);

    const CCardSet set = MakeCardSet(1, 3);
    CMyStoreWatch watch;
    CGrowth agent;
    CGrowth minimal;
    std::wstring reason;
    if (!watch.IsReady() || !PrepareWorld(set))
        reason = L"the simulated world could not be prepared";
    else if (MeasureGrowth(Keeper::Agent, set, cCycles, &watch, &agent, &reason))
        MeasureGrowth(Keeper::Minimal, set, cMinimalCycles, &watch, &minimal, &reason);
    if (!reason.empty())
    {
        handles.SetFailed(reason);
        bytes.SetFailed(reason);
        cpu.SetFailed(reason);
        return;
    }
    cpu.AddSubject(agent.cpuMsPerCycle);
    cpu.AddBaseline(minimal.cpuMsPerCycle);
    cpu.SetNote(CpuSourceNote((agent.bCpuPrecise ? 0 : 1) + (minimal.bCpuPrecise ? 0 : 1)) + L" over the " +
                std::to_wstring(agent.cCyclesDone - 1) +
                L" cycles after the first, the minimal agent's over " + std::to_wstring(minimal.cCyclesDone - 1));
    handles.AddSubject(agent.cHandlesAtEnd);
    handles.AddBaseline(agent.cHandlesAtStart);
    const std::wstring minimalCycles = L"minimal agent after " + std::to_wstring(minimal.cCyclesDone) + L" cycles: ";
    handles.SetNote(FormatNumber(agent.handlesPerCycle * 1000) + L" per 1,000 cycles over the second half; " +
                    minimalCycles + std::to_wstring(minimal.cHandlesAtStart) + L" → " +
                    std::to_wstring(minimal.cHandlesAtEnd));
    bytes.AddSubject(agent.bytesAtEnd / 1024);
    bytes.AddBaseline(agent.bytesAtStart / 1024);
    bytes.SetNote(FormatNumber(agent.bytesPerCycle / 1024) + L" KB per cycle over the second half; " + minimalCycles +
                  FormatNumber(minimal.bytesAtStart / 1024) + L" → " + FormatNumber(minimal.bytesAtEnd / 1024) +
                  L" KB, " + FormatNumber(minimal.bytesPerCycle / 1024) + L" KB per cycle");
}
