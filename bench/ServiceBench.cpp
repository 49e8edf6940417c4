// The service against a bare loopback server with the same protocol (bench_bare_server) and against the
// floor, that server with the service's peer check: a cached PACE over a whole connection, throughput
// with several clients, the first answer after launch, the peer check's table read on its own, one
// client in a loop that closes as canclient does, handles and private bytes over many connections, how
// the service answers around an open CAN dialog, and valid clients during floods against the same
// clients without one.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "Bench.h"
#include "BenchProcess.h"
#include "ConnectionFlood.h"
#include "ServiceClient.h"
#include "SimControl.h"
#include "SocketHandle.h"

namespace
{
const wchar_t kReader[] = L"Bench Reader";
// Names the same reader as kReader. After kCacheCommand has run, its reply is expected to equal
// kCachedCan.
const char kPaceCommand[] = "PACE#Bench Reader#6#0";
const char kCacheCommand[] = "CACHE#Bench Reader#123456";
// Must match the value stored by kCacheCommand. StartService and the dialog test compare the PACE
// reply against it.
const char kCachedCan[] = "123456";
const wchar_t kAgainstBare[] = L"bare server";
// The bare server with the service's peer check: what Wine allows a server that checks its peers.
const wchar_t kAgainstFloor[] = L"floor (bare server + peer check)";
// The value under kBenchKey where the floor publishes its port. It is separate from kBareAccess,
// so the bare server and the floor run side by side.
const wchar_t kFloorAccess[] = L"FloorAccess";
const wchar_t kAgainstTrivial[] = L"trivial program";
// Bounds one connection; only a broken (or hopelessly overloaded) server reaches it.
constexpr DWORD kExchangeTimeoutMs = 30000;
// Besides bounding each WaitForPort, this sets the single deadline for the retry loops in
// StartService, StartFloor and OpenDialog.
constexpr DWORD kStartTimeoutMs = 30000;

// The session's first read of the TCP table with owners (Wine's network service starts cold), and
// launch → first answer of the session's first service, which comes right after it.
double g_firstTableReadMs = 0;
// Both are set only when RunPeerCheckCost runs. RunServiceStart reports them only when
// g_firstServiceStartMs is above zero, that is, when that run came earlier in the same process.
double g_firstServiceStartMs = 0;

// A card stays in the reader: the cache's watcher drops the CAN as soon as the card is gone.
bool PrepareReader()
{
    // The reset comes first so that readers and cards left by an earlier run are gone. The
    // short-circuit skips adding the card when the reader could not be added.
    // RunServiceDialogWaits adds its second reader only after this call, because the reset would
    // remove it.
    return SimReset() == ERROR_SUCCESS && SimAddReader(kReader) == ERROR_SUCCESS &&
           SimInsertCard(kReader, {0x3B, 0x02, 0x14, 0x50}, false, {}) == ERROR_SUCCESS;
}

// Refusals of the service's peer check when a client is looked up before Wine knows its socket's owner.
LONG g_cStartRefusals = 0;

// Repeats the exchange until the reply comes (the service may refuse a client it cannot place yet);
// false at the deadline.
bool ExchangeUntilAnswered(DWORD dwPort, const char* pszCommand, ULONGLONG ullDeadline, std::string* pReply)
{
    // There is no pause between attempts, so a refused connection is retried at once. Each attempt
    // is bounded by kExchangeTimeoutMs, so the deadline can be passed by up to one exchange's
    // time. One attempt is always made, even when the deadline has already gone by. Every failure
    // before the deadline counts as a refusal, timeouts included.
    for (;;)
    {
        if (Exchange(dwPort, pszCommand, CloseKind::Abortive, kExchangeTimeoutMs, pReply))
            return true;
        if (GetTickCount64() >= ullDeadline)
            return false;
        ++g_cStartRefusals;
    }
}

// Starts the service and has it answer a CACHE and a PACE; the time from launch to that answer goes
// to *pStartMs.
bool StartService(CBenchProcess* pService, DWORD* pdwPort, double* pStartMs = nullptr)
{
    // Clearing the value first keeps WaitForPort from returning a port left by an earlier service
    // process.
    DeletePortValue(kServiceKey, kSrvAccess);
    // t0 is taken before Start, so the time covers process creation, publishing the port, and both
    // exchanges.
    const double t0 = NowMs();
    const ULONGLONG ullDeadline = GetTickCount64() + kStartTimeoutMs;
    std::string reply;
    // CACHE must come before PACE, because the PACE reply is compared with the cached CAN.
    // *pdwPort is read only after WaitForPort succeeded, thanks to the short-circuit. The same
    // reply string is overwritten by the PACE.
    if (!pService->Start(kServiceProgram) || !WaitForPort(kServiceKey, kSrvAccess, kStartTimeoutMs, pdwPort) ||
        !ExchangeUntilAnswered(*pdwPort, kCacheCommand, ullDeadline, &reply) ||
        !ExchangeUntilAnswered(*pdwPort, kPaceCommand, ullDeadline, &reply) || reply != kCachedCan)
        return false;
    // On failure *pStartMs is left untouched.
    if (pStartMs)
        *pStartMs = NowMs() - t0;
    return true;
}

void StopService(CBenchProcess* pService)
{
    // The port value is removed after termination, so the next StartService waits for the new
    // process's port.
    pService->Terminate();
    DeletePortValue(kServiceKey, kSrvAccess);
}

// Unlike the service and the floor, the bare server gets a single exchange with no retry, and its
// reply is not read: only that an answer came counts.
bool StartBare(CBenchProcess* pBare, DWORD* pdwPort)
{
    DeletePortValue(kBenchKey, kBareAccess);
    return pBare->Start(kBareServerProgram) && WaitForPort(kBenchKey, kBareAccess, kStartTimeoutMs, pdwPort) &&
           Exchange(*pdwPort, kPaceCommand, CloseKind::Abortive, kExchangeTimeoutMs);
}

// The same program with --peer-check publishes under kFloorAccess. Like the service, it may refuse
// a client it cannot place yet, so it uses the retry loop. The reply's content is not checked.
bool StartFloor(CBenchProcess* pFloor, DWORD* pdwPort)
{
    DeletePortValue(kBenchKey, kFloorAccess);
    const ULONGLONG ullDeadline = GetTickCount64() + kStartTimeoutMs;
    std::string reply;
    return pFloor->Start(kBareServerProgram, L"--peer-check") &&
           WaitForPort(kBenchKey, kFloorAccess, kStartTimeoutMs, pdwPort) &&
           ExchangeUntilAnswered(*pdwPort, kPaceCommand, ullDeadline, &reply);
}

// The service (CAN cached), the bare server and the floor, all running.
struct CServers
{
    // Each CServers owns three processes. Their ports are valid only after Start returned true.
    CBenchProcess service;
    CBenchProcess bare;
    CBenchProcess floor;
    DWORD dwServicePort = 0;
    DWORD dwBarePort = 0;
    DWORD dwFloorPort = 0;

    // The order is the reader, then the service, then the bare server and the floor. A failed step
    // skips the rest. The launch time is taken for the service only.
    bool Start(double* pServiceStartMs = nullptr)
    {
        return PrepareReader() && StartService(&service, &dwServicePort, pServiceStartMs) &&
               StartBare(&bare, &dwBarePort) && StartFloor(&floor, &dwFloorPort);
    }
    // Only the service goes through StopService, which also removes its published port.
    ~CServers() { StopService(&service); }
};

// Milliseconds of one whole connection with a cached PACE; negative when it failed.
double TimeExchange(DWORD dwPort, CloseKind close)
{
    // -1 is the failure value; every caller tests for a value below zero.
    const double t0 = NowMs();
    return Exchange(dwPort, kPaceCommand, close, kExchangeTimeoutMs) ? NowMs() - t0 : -1;
}

// The counts are read at the moment of the call. Callers take it before and after a run to show
// how the table changed.
std::wstring TableText()
{
    CTcpRows rows;
    if (!CountTcpRows(&rows))
        return L"TCP table unreadable";
    return L"TCP table " + std::to_wstring(rows.cRows) + L" rows, " + std::to_wstring(rows.cTimeWait) + L" in TIME_WAIT";
}

// Clients that run cached PACE conversations until a time, or until a number of them is done.
struct CLoad
{
    // One CLoad is shared by all client threads of a run. The counters are atomic because every
    // thread updates them.
    DWORD dwPort = 0;
    CloseKind close = CloseKind::Abortive;
    double endMs = 0;  // set before the clients start
    // cDone is read before each exchange, so each thread can finish one more after the target is
    // reached. For example, a target of 5000 with 8 clients can end at up to 5007.
    LONG cTarget = 0;  // 0: no target
    // Set when thread creation fails, so that the threads already started leave their loop at the
    // next check.
    std::atomic<bool> bStop{false};
    std::atomic<LONG> cDone{0};
    std::atomic<LONG> cFailed{0};
};

// The loop re-checks the stop flag, the end time and the target before every exchange. A failed
// exchange is counted and the loop carries on at once.
DWORD WINAPI LoadClientProc(LPVOID pvLoad)
{
    CLoad* pLoad = static_cast<CLoad*>(pvLoad);
    while (!pLoad->bStop.load() && NowMs() < pLoad->endMs &&
           (pLoad->cTarget == 0 || pLoad->cDone.load() < pLoad->cTarget))
    {
        if (Exchange(pLoad->dwPort, kPaceCommand, pLoad->close, kExchangeTimeoutMs))
            ++pLoad->cDone;
        else
            ++pLoad->cFailed;
    }
    return 0;
}

class CLoadClients
{
public:
    // On a failed CreateThread it returns false with the threads created so far still running. The
    // caller then sets bStop, and Join waits for them.
    bool Start(CLoad* pLoad, int cClients)
    {
        for (int i = 0; i < cClients; ++i)
        {
            // All threads get the same CLoad pointer. The load must outlive them, which the
            // destructor's Join ensures when the CLoadClients sits in a scope inside the load's.
            CKernelHandle thread(CreateThread(nullptr, 0, LoadClientProc, pLoad, 0, nullptr));
            if (!thread)
                return false;
            m_threads.push_back(std::move(thread));
        }
        return true;
    }
    // Every client ends within one exchange's time limit after the load's end.
    void Join()
    {
        for (CKernelHandle& thread : m_threads)
            WaitForSingleObject(thread.Get(), INFINITE);
        // Clearing the vector means a later Join, including the destructor's, has nothing left to
        // wait for.
        m_threads.clear();
    }
    ~CLoadClients() { Join(); }

private:
    std::vector<CKernelHandle> m_threads;
};

// Connections per second that cClients clients complete in a window (the last ones finish after it).
double MeasureThroughput(DWORD dwPort, int cClients, double windowMs, LONG* pcFailed)
{
    CLoad load;
    load.dwPort = dwPort;
    const double t0 = NowMs();
    load.endMs = t0 + windowMs;
    {
        // The inner scope ends with the destructor's Join, so all threads are done before the
        // counters are read.
        CLoadClients clients;
        if (!clients.Start(&load, cClients))
            load.bStop = true;
    }
    *pcFailed += load.cFailed.load();
    // The elapsed time includes the tail after the window. For example, 300 connections in a 1500
    // ms window whose last client ended at 1600 ms give 300*1000/1600 = 187.5 conn/s.
    return load.cDone.load() * 1000.0 / (NowMs() - t0);
}

// One client in a loop for a time: the end time and the duration of every connection.
struct CLoopRecord
{
    // ends and durations are parallel: index i is the same connection. Ends are measured from
    // startMs.
    std::vector<double> ends;
    std::vector<double> durations;
    double startMs = 0;
    LONG cFailed = 0;
};

// Failed connections are counted and left out of ends and durations, so rates and durations
// reflect only answered connections.
CLoopRecord RunLoop(DWORD dwPort, double windowMs)
{
    CLoopRecord record;
    record.startMs = NowMs();
    const double endMs = record.startMs + windowMs;
    while (NowMs() < endMs)
    {
        const double t0 = NowMs();
        if (!Exchange(dwPort, kPaceCommand, CloseKind::Graceful, kExchangeTimeoutMs))
        {
            ++record.cFailed;
            // A failed exchange goes straight to the next try without a pause.
            continue;
        }
        const double t1 = NowMs();
        record.ends.push_back(t1 - record.startMs);
        record.durations.push_back(t1 - t0);
    }
    return record;
}

// Connections per second in each of cSlices equal slices of [fromMs, toMs) of the loop.
std::vector<double> SliceRates(const CLoopRecord& record, double fromMs, double toMs, int cSlices)
{
    // Each connection that ends in a slice adds 1000/sliceMs, so a slice's total is in connections
    // per second. For example, [90000, 120000) in 5 slices gives 6000 ms slices. An end at 95000
    // falls in slice 0, and 600 ends there make 100 conn/s.
    std::vector<double> rates(static_cast<size_t>(cSlices), 0);
    const double sliceMs = (toMs - fromMs) / cSlices;
    for (double end : record.ends)
    {
        // The half-open range keeps the slice index below cSlices. An end exactly at toMs would
        // otherwise index past the vector.
        if (end < fromMs || end >= toMs)
            continue;
        rates[static_cast<size_t>((end - fromMs) / sliceMs)] += 1000.0 / sliceMs;
    }
    return rates;
}

// Connections are chosen by end time, with the same half-open range as SliceRates, so both figures
// cover the same connections.
std::vector<double> DurationsBetween(const CLoopRecord& record, double fromMs, double toMs)
{
    std::vector<double> durations;
    for (size_t i = 0; i < record.ends.size(); ++i)
    {
        if (record.ends[i] >= fromMs && record.ends[i] < toMs)
            durations.push_back(record.durations[i]);
    }
    return durations;
}

// A reader whose PACE is never cached, so that each request opens the dialog.
const wchar_t kDialogReader[] = L"Dialog Reader";
// Names kDialogReader. That reader never gets a CACHE, so each such PACE goes to the dialog.
const char kDialogPaceCommand[] = "PACE#Dialog Reader#6#0";
// Used for every insertion into the dialog reader, so the card put back after a round matches the
// first.
const std::vector<BYTE> kDialogAtr = {0x3B, 0x02, 0x14, 0x51};
// The standard window class of Windows dialog boxes, which WaitForWindow looks for in the service
// process.
const wchar_t kDialogClass[] = L"#32770";
// How long each WaitForWindow call in OpenDialog waits before the pending exchange is checked
// again.
constexpr DWORD kDialogPollMs = 10;

// One exchange on a thread of its own, so that the driver can act while it waits for its reply.
class CAsyncExchange
{
public:
    // The command is copied into m_command, so the caller's string need not outlive the object.
    CAsyncExchange(DWORD dwPort, const char* pszCommand) : m_dwPort(dwPort), m_command(pszCommand) {}
    // Waiting without limit keeps the thread from writing into a destroyed object. The wait is
    // bounded by the exchange's own timeout.
    ~CAsyncExchange() { Wait(INFINITE); }
    CAsyncExchange(const CAsyncExchange&) = delete;
    CAsyncExchange& operator=(const CAsyncExchange&) = delete;

    // The start time is taken before CreateThread, so StartMs to EndMs includes the thread's
    // start-up.
    bool Start()
    {
        m_startMs = NowMs();
        m_thread.Reset(CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr));
        return m_thread.IsValid();
    }
    // True once the exchange has ended (or never started).
    bool Wait(DWORD dwTimeoutMs) const
    {
        // With no thread (never started, or CreateThread failed) it reports the exchange as ended.
        return !m_thread || WaitForSingleObject(m_thread.Get(), dwTimeoutMs) == WAIT_OBJECT_0;
    }
    // Valid after Wait returned true.
    bool Replied() const { return m_bReplied; }
    // Like Replied, meaningful only after Wait returned true. The thread's end is what makes its
    // writes visible to the caller.
    const std::string& Reply() const { return m_reply; }
    double StartMs() const { return m_startMs; }
    double EndMs() const { return m_endMs; }

private:
    // Writes the result and then the end time. The end time is set whether or not a reply came.
    static DWORD WINAPI ThreadProc(LPVOID pvThis)
    {
        CAsyncExchange* pThis = static_cast<CAsyncExchange*>(pvThis);
        pThis->m_bReplied = Exchange(pThis->m_dwPort, pThis->m_command, CloseKind::Abortive, kExchangeTimeoutMs,
                                     &pThis->m_reply);
        pThis->m_endMs = NowMs();
        return 0;
    }

    const DWORD m_dwPort;
    const std::string m_command;
    // Written by the thread before it ends, read after the join.
    bool m_bReplied = false;
    std::string m_reply;
    double m_startMs = 0;
    double m_endMs = 0;
    CKernelHandle m_thread;
};

// Puts the dialog reader's card back after a dialog, pulling it first when it is still in.
bool ResetDialogCard(bool bPresent)
{
    // With bPresent false the removal is skipped. OpenDialog passes true because the card is still
    // in. After a round, !bPull is passed: a pulled card is only reinserted, while after a Cancel
    // it is pulled and reinserted.
    return (!bPresent || SimRemoveCard(kDialogReader) == ERROR_SUCCESS) &&
           SimInsertCard(kDialogReader, kDialogAtr, false, {}) == ERROR_SUCCESS;
}

// Sends a PACE for the dialog reader and waits until its dialog answers messages. A request that is
// answered at once instead found the marker of an earlier declined prompt (its watcher may have
// looked only after the card was back): the card is pulled and put back, and the request sent again.
// False at the deadline.
bool OpenDialog(const CBenchProcess& service, DWORD dwPort, std::unique_ptr<CAsyncExchange>* ppPace, HWND* phDialog)
{
    // Each attempt starts a fresh async PACE. reset destroys the previous one, whose thread has
    // already ended, so its destructor does not block.
    const ULONGLONG ullDeadline = GetTickCount64() + kStartTimeoutMs;
    while (GetTickCount64() < ullDeadline)
    {
        ppPace->reset(new CAsyncExchange(dwPort, kDialogPaceCommand));
        if (!(*ppPace)->Start())
            return false;
        // Polls for the dialog while the PACE is still pending. On success it returns with that
        // exchange still running, so the caller owns an open request whose reply comes only when
        // the dialog ends.
        while (!(*ppPace)->Wait(0) && GetTickCount64() < ullDeadline)
        {
            if (service.WaitForWindow(kDialogClass, kDialogPollMs, phDialog))
                return true;
        }
        // Reached when the PACE ended without a dialog (answered at once, or failed) or at the
        // deadline. The card is cycled before the next attempt.
        if (!ResetDialogCard(true))
            return false;
    }
    return false;
}
}  // namespace

void RunPeerCheckCost(const CBenchOptions& options, CFigureList* pFigures)
{
    // The targets build on each other: rows are added only up to each target, so rows made for 10
    // count toward 200, and those toward 1000.
    static const DWORD s_rgcTimeWait[] = {10, 200, 1000};
    Progress(L"service: the peer check's table read at %u, %u and %u TIME_WAIT rows", s_rgcTimeWait[0],
             s_rgcTimeWait[1], s_rgcTimeWait[2]);
    CWinsockSession winsock;
    CServers servers;
    // Taken before any server starts, so it is the process's first owner-table read. It is
    // measured even when Winsock did not start.
    g_firstTableReadMs = TimeOwnerTableRead();
    // The service's launch-to-answer time is kept in g_firstServiceStartMs for RunServiceStart's
    // note.
    if (!winsock.IsStarted() || !servers.Start(&g_firstServiceStartMs))
    {
        // On this failure a single figure is added and the per-target figures are never created.
        AddFigure(pFigures, L"service: peer check's table read", L"ms", kAgainstBare).SetFailed(L"the servers did not start");
        return;
    }
    for (DWORD cTarget : s_rgcTimeWait)
    {
        const std::wstring rows = std::to_wstring(cTarget);
        // Three figures per target. pace and paceFloor share a name and differ only in baseline.
        CFigure& read = AddFigure(pFigures, L"service: peer check's table read alone, " + rows + L" TIME_WAIT rows",
                                  L"ms", L"bare server's whole connection");
        CFigure& pace = AddFigure(pFigures, L"service: cached PACE, whole connection, " + rows + L" TIME_WAIT rows",
                                  L"ms", kAgainstBare, CGoal{CGoal::RatioAtMost, 1.5, 0});
        CFigure& paceFloor = AddFigure(pFigures, L"service: cached PACE, whole connection, " + rows +
                                                     L" TIME_WAIT rows", L"ms", kAgainstFloor);
        CTcpRows now;
        // Only the missing rows are made. For example, 180 rows present with a target of 200 means
        // 20 are added; with more than the target present, none are added. A failed count fails
        // the target.
        if (!CountTcpRows(&now) || (now.cTimeWait < cTarget && !AddTimeWaitRows(cTarget - now.cTimeWait)))
        {
            read.SetFailed(L"TIME_WAIT rows could not be made");
            pace.SetFailed(L"TIME_WAIT rows could not be made");
            paceFloor.SetFailed(L"TIME_WAIT rows could not be made");
            // The three figures stay marked failed and the next, larger target is tried.
            continue;
        }
        // The note is taken after the rows were made, so it shows the table the samples ran
        // against.
        read.SetNote(TableText() + L"; GetExtendedTcpTable(TCP_TABLE_OWNER_PID_ALL), one call");
        pace.SetNote(TableText());
        // At 1000 rows there are 3 samples; otherwise 5 in quick mode and 10 in full.
        const int cSamples = cTarget >= 1000 ? 3 : (options.bQuick ? 5 : 10);
        int cFailed = 0;
        for (int i = 0; i < cSamples; ++i)
        {
            // One sample takes all four measurements back to back, so its values share the same
            // table state.
            const double bareMs = TimeExchange(servers.dwBarePort, CloseKind::Abortive);
            const double readMs = TimeOwnerTableRead();
            const double serviceMs = TimeExchange(servers.dwServicePort, CloseKind::Abortive);
            const double floorMs = TimeExchange(servers.dwFloorPort, CloseKind::Abortive);
            // A single failed measurement drops the whole sample, so every round keeps one subject
            // and one baseline per figure.
            if (bareMs < 0 || readMs < 0 || serviceMs < 0 || floorMs < 0)
            {
                ++cFailed;
                continue;
            }
            read.BeginRound();
            pace.BeginRound();
            paceFloor.BeginRound();
            // The read alone is set against a whole connection to the bare server.
            read.AddSubject(readMs);
            read.AddBaseline(bareMs);
            pace.AddBaseline(bareMs);
            pace.AddSubject(serviceMs);
            paceFloor.AddBaseline(floorMs);
            // The same service time is the subject of both pace and paceFloor; only their
            // baselines differ.
            paceFloor.AddSubject(serviceMs);
        }
        // The dropped-sample count goes into the pace figure's note only.
        if (cFailed > 0)
            pace.AppendNote(std::to_wstring(cFailed) + L" samples dropped: a connection without a reply");
    }
}

// Polls every 5 s until at most 10 TIME_WAIT rows remain, the deadline passes, or the table cannot
// be read. A failed read ends the wait at once, and the last sleep can run up to 5 s past the
// deadline.
void WaitForQuietTcpTable(DWORD dwMaxWaitMs)
{
    const ULONGLONG ullDeadline = GetTickCount64() + dwMaxWaitMs;
    CTcpRows rows;
    while (CountTcpRows(&rows) && rows.cTimeWait > 10 && GetTickCount64() < ullDeadline)
    {
        Progress(L"waiting for %u TIME_WAIT rows to expire", rows.cTimeWait);
        Sleep(5000);
    }
}

void RunServiceLatencyAndThroughput(const CBenchOptions& options, CFigureList* pFigures)
{
    // Each round makes 15 connections to each of the three servers, 45 in all.
    const int cRounds = options.bQuick ? 3 : 6;
    const int cPerRound = 15;
    CFigure& latency = AddFigure(pFigures, L"service: cached PACE, whole connection, 1 client", L"ms", kAgainstBare,
                                 CGoal{CGoal::RatioAtMost, 1.5, 0});
    CFigure& latencyFloor =
        AddFigure(pFigures, L"service: cached PACE, whole connection, 1 client", L"ms", kAgainstFloor);
    Progress(L"service latency: %d rounds of %d connections each", cRounds, cPerRound);
    CWinsockSession winsock;
    CServers servers;
    if (!winsock.IsStarted() || !servers.Start())
    {
        latency.SetFailed(L"the servers did not start");
        latencyFloor.SetFailed(L"the servers did not start");
        return;
    }
    latency.SetNote(TableText() + L" at the start; clients close with a reset, so no rows pile up");
    // Each round measures the three servers in turn, in an order that moves round by round.
    enum Kind { kBare, kService, kFloor, kKinds };
    // Indexed by Kind, as is the failure count below.
    const DWORD rgdwPorts[kKinds] = {servers.dwBarePort, servers.dwServicePort, servers.dwFloorPort};
    LONG rgcFailed[kKinds] = {};
    for (int round = 0; round < cRounds; ++round)
    {
        latency.BeginRound();
        latencyFloor.BeginRound();
        for (int turn = 0; turn < kKinds; ++turn)
        {
            // Rotates the order across rounds. Round 0 runs bare, service, floor; round 1 runs
            // service, floor, bare; round 2 runs floor, bare, service.
            const int kind = (turn + round) % kKinds;
            for (int i = 0; i < cPerRound; ++i)
            {
                const double ms = TimeExchange(rgdwPorts[kind], CloseKind::Abortive);
                if (ms < 0)
                {
                    ++rgcFailed[kind];
                    continue;
                }
                // A service time is the subject of both figures. A bare time is the baseline of
                // latency, a floor time the baseline of latencyFloor.
                if (kind == kService)
                {
                    latency.AddSubject(ms);
                    latencyFloor.AddSubject(ms);
                }
                else
                    (kind == kBare ? latency : latencyFloor).AddBaseline(ms);
            }
        }
    }

    // The failure note is added only when at least one connection failed.
    if (rgcFailed[kBare] + rgcFailed[kService] + rgcFailed[kFloor] > 0)
        latency.AppendNote(L"connections without a reply: " + std::to_wstring(rgcFailed[kService]) +
                           L" from the service, " + std::to_wstring(rgcFailed[kBare]) + L" from the bare server, " +
                           std::to_wstring(rgcFailed[kFloor]) + L" from the floor");

    // Each count gets its own figures and rounds, with the same rotation of servers.
    static const int s_rgcClients[] = {1, 8, 64};
    const double windowMs = options.bQuick ? 1000 : 1500;
    for (int cClients : s_rgcClients)
    {
        // With 64 clients the service's round lasts until its slowest connection ends, many seconds.
        const int cThroughputRounds = options.bQuick || cClients >= 64 ? 2 : 3;
        // Only the 8-client figure carries a goal; the others get a default CGoal.
        const CGoal goal = cClients == 8 ? CGoal{CGoal::RatioAtLeast, 0.8, 0} : CGoal();
        const std::wstring name = L"service: cached PACE throughput, " + std::to_wstring(cClients) +
                                  (cClients == 1 ? L" client" : L" clients");
        CFigure& throughput = AddFigure(pFigures, name, L"conn/s", kAgainstBare, goal);
        CFigure& throughputFloor = AddFigure(pFigures, name, L"conn/s", kAgainstFloor);
        Progress(L"service throughput, %d clients: %d rounds of %.0f ms windows", cClients, cThroughputRounds, windowMs);
        // Failure counts for this client count, added up over all its rounds by MeasureThroughput.
        LONG rgcWindowFailed[kKinds] = {};
        for (int round = 0; round < cThroughputRounds; ++round)
        {
            throughput.BeginRound();
            throughputFloor.BeginRound();
            for (int turn = 0; turn < kKinds; ++turn)
            {
                const int kind = (turn + round) % kKinds;
                // Blocks until all of this server's clients have ended, so the next server is
                // measured without leftover load.
                const double rate = MeasureThroughput(rgdwPorts[kind], cClients, windowMs, &rgcWindowFailed[kind]);
                // As in the latency rounds, the service rate feeds both figures as subject, and
                // each other server feeds its own figure's baseline.
                if (kind == kService)
                {
                    throughput.AddSubject(rate);
                    throughputFloor.AddSubject(rate);
                }
                else
                    (kind == kBare ? throughput : throughputFloor).AddBaseline(rate);
            }
        }
        // The note is always set, with zero counts when nothing failed.
        throughput.SetNote(L"one value per " + FormatNumber(windowMs / 1000) + L" s window; connections without a reply: " +
                           std::to_wstring(rgcWindowFailed[kService]) + L" from the service, " +
                           std::to_wstring(rgcWindowFailed[kBare]) + L" from the bare server, " +
                           std::to_wstring(rgcWindowFailed[kFloor]) + L" from the floor");
    }
}

void RunServiceStart(const CBenchOptions& options, CFigureList* pFigures)
{
    CFigure& start = AddFigure(pFigures, L"service: launch → first answer (CACHE, then PACE)", L"ms", kAgainstTrivial,
                               CGoal{CGoal::RatioAtMost, 2, 0});
    const int cRounds = options.bQuick ? 3 : 5;
    Progress(L"service start: %d rounds", cRounds);
    CWinsockSession winsock;
    // The reader is prepared once; each service launch below is a fresh process.
    if (!winsock.IsStarted() || !PrepareReader())
    {
        start.SetFailed(L"the simulated world could not be prepared");
        return;
    }
    for (int round = 0; round < cRounds; ++round)
    {
        start.BeginRound();
        // Four launches per round, alternating by (i + round) % 2. Round 0 runs trivial, service,
        // trivial, service; round 1 starts with the service. Each round gets two baselines and two
        // subjects.
        for (int i = 0; i < 4; ++i)
        {
            // A new process object per launch, destroyed at the end of the iteration.
            CBenchProcess process;
            if ((i + round) % 2 == 0)
            {
                const double t0 = NowMs();
                // The baseline runs from Start until the trivial program's window answers.
                if (!process.Start(kTrivialProgram) || !process.WaitForWindow(kTrivialWindowClass, kStartTimeoutMs))
                {
                    start.SetFailed(L"the trivial program did not start");
                    return;
                }
                start.AddBaseline(NowMs() - t0);
                continue;
            }
            DWORD dwPort = 0;
            double ms = 0;
            // The subject includes both the CACHE and the PACE exchanges.
            const bool bAnswered = StartService(&process, &dwPort, &ms);
            // Stopped before the result is checked, so a launch that did not answer is also
            // terminated and its port value removed.
            StopService(&process);
            if (!bAnswered)
            {
                start.SetFailed(L"the service did not answer after its launch");
                return;
            }
            start.AddSubject(ms);
        }
    }
    // g_cStartRefusals is never reset, so it also counts refusals from servers started earlier in
    // the process.
    start.SetNote(L"trivial program: start → its window answers; connections the service refused while starting: " +
                  std::to_wstring(g_cStartRefusals));
    // Above zero only when RunPeerCheckCost started its servers earlier in this process.
    if (g_firstServiceStartMs > 0)
        start.AppendNote(L"the session's first table read: " + FormatNumber(g_firstTableReadMs) +
                         L" ms, its first service start right after it: " + FormatNumber(g_firstServiceStartMs) + L" ms");
}

void RunServiceGrowth(const CBenchOptions& options, CFigureList* pFigures)
{
    // A limit for the clients, which the cap on time can cut short.
    const LONG cTarget = options.bQuick ? 5000 : 100000;
    const double capMs = options.bQuick ? 30000 : 45000;
    const int cClients = 8;
    CFigure& handles = AddFigure(pFigures, L"service: handles after up to " + std::to_wstring(cTarget) + L" connections",
                                 L"handles", L"after start");
    CFigure& bytes = AddFigure(pFigures, L"service: private bytes after up to " + std::to_wstring(cTarget) + L" connections",
                               L"KB", L"after start");
    Progress(L"service growth: up to %ld connections from %d clients, at most %.0f s", cTarget, cClients, capMs / 1000);
    CWinsockSession winsock;
    CBenchProcess service;
    DWORD dwPort = 0;
    if (!winsock.IsStarted() || !PrepareReader() || !StartService(&service, &dwPort))
    {
        handles.SetFailed(L"the service did not start");
        bytes.SetFailed(L"the service did not start");
        return;
    }
    // Read after StartService, so what the first CACHE and PACE allocated is already in the
    // baseline.
    const DWORD cHandlesAtStart = service.HandleCount();
    const double bytesAtStart = static_cast<double>(service.PrivateBytes());

    CLoad load;
    load.dwPort = dwPort;
    // The clients stop at this many connections or at the cap, whichever comes first.
    load.cTarget = cTarget;
    const double t0 = NowMs();
    load.endMs = t0 + capMs;
    std::vector<double> done, sampledBytes, sampledHandles;
    {
        // The scope's end joins the clients, so elapsedMs below includes the last exchanges.
        CLoadClients clients;
        if (!clients.Start(&load, cClients))
            load.bStop = true;
        else
        {
            // Samples over the second half of the run, when first-use allocations are behind.
            const DWORD dwSampleMs = static_cast<DWORD>(capMs / 20);
            // dwSampleMs is a twentieth of the cap: 1500 ms in quick mode, 2250 ms in full.
            while (NowMs() < load.endMs && load.cDone.load() < cTarget)
            {
                Sleep(dwSampleMs);
                // A sample is skipped only while both time and connections are below half. For
                // example, in quick mode 3000 done of 5000 at 10 s is sampled, because the done
                // count passed 2500.
                if (NowMs() - t0 < capMs / 2 && load.cDone.load() < cTarget / 2)
                    continue;
                // The done count and both readings are taken together, so each sample pairs a
                // connection count with the service's state at that point.
                done.push_back(load.cDone.load());
                sampledBytes.push_back(static_cast<double>(service.PrivateBytes()));
                sampledHandles.push_back(service.HandleCount());
            }
        }
    }
    const double elapsedMs = NowMs() - t0;
    // Connection threads end right after their client's reset; wait until the count holds still.
    DWORD cHandlesAtEnd = service.HandleCount();
    // Up to 20 reads 250 ms apart, at most 5 s. It stops as soon as two reads in a row agree.
    for (int i = 0; i < 20; ++i)
    {
        Sleep(250);
        const DWORD cNow = service.HandleCount();
        if (cNow == cHandlesAtEnd)
            break;
        cHandlesAtEnd = cNow;
    }
    // Read after the handle count settled and before the service is stopped.
    const double bytesAtEnd = static_cast<double>(service.PrivateBytes());
    StopService(&service);

    const std::wstring count = std::to_wstring(load.cDone.load()) + L" connections in " + FormatNumber(elapsedMs / 1000) +
                               L" s (" + std::to_wstring(load.cFailed.load()) + L" failed)";
    // One subject and one baseline: the handle count at the end against the one right after start.
    handles.AddSubject(cHandlesAtEnd);
    handles.AddBaseline(cHandlesAtStart);
    // The slope of sampled handles against connections done, scaled by 1000 to give handles per
    // 1,000 connections.
    handles.SetNote(count + L"; " + FormatNumber(Slope(done, sampledHandles) * 1000) +
                    L" per 1,000 connections over the second half");
    // Dividing by 1024 gives the KB unit the figure is declared with.
    bytes.AddSubject(bytesAtEnd / 1024);
    bytes.AddBaseline(bytesAtStart / 1024);
    bytes.SetNote(count + L"; " + FormatNumber(Slope(done, sampledBytes)) + L" bytes per connection over the second half");
}

void RunServiceLoop(const CBenchOptions& options, CFigureList* pFigures)
{
    // The service runs far longer than the bare server, so its rate can be judged after it has
    // settled.
    const double serviceMs = options.bQuick ? 15000 : 120000;
    const double bareMs = options.bQuick ? 3000 : 5000;
    const std::wstring window = FormatNumber(serviceMs / 1000) + L" s";
    const std::wstring loop = L"service: one client in a loop, graceful close, ";
    CFigure& rate = AddFigure(pFigures, loop + L"rate in the last quarter of " + window, L"conn/s", kAgainstBare,
                              CGoal{CGoal::RatioAtLeast, 0.8, 0});
    CFigure& each = AddFigure(pFigures, loop + L"each connection in the last quarter of " + window,
                              L"ms", kAgainstBare);
    Progress(L"service loop: one client for %.0f s against the service, then %.0f s against the bare server",
             serviceMs / 1000, bareMs / 1000);
    CWinsockSession winsock;
    CServers servers;
    if (!winsock.IsStarted() || !servers.Start())
    {
        rate.SetFailed(L"the servers did not start");
        each.SetFailed(L"the servers did not start");
        return;
    }
    // Graceful closes can leave TIME_WAIT rows. The table text from before and after the service
    // loop shows how many built up.
    const std::wstring tableBefore = TableText();
    const CLoopRecord service = RunLoop(servers.dwServicePort, serviceMs);
    const std::wstring tableAfter = TableText();
    // The bare server's loop runs after the service's, against the table the service loop left.
    const CLoopRecord bare = RunLoop(servers.dwBarePort, bareMs);

    // The last quarter is the settled rate; the bare server's whole window is.
    const int cSlices = 5;
    // In full mode the last quarter is [90000, 120000) in five 6000 ms slices. In quick mode it is
    // [11250, 15000) in five 750 ms slices.
    for (double value : SliceRates(service, serviceMs * 3 / 4, serviceMs, cSlices))
        rate.AddSubject(value);
    // The bare server's whole window in five slices, 1000 ms each in full mode.
    for (double value : SliceRates(bare, 0, bareMs, cSlices))
        rate.AddBaseline(value);
    for (double value : DurationsBetween(service, serviceMs * 3 / 4, serviceMs))
        each.AddSubject(value);
    for (double value : DurationsBetween(bare, 0, bareMs))
        each.AddBaseline(value);
    std::wstring quarters;
    // All four quarters of the service run, for the note only, so a falling rate shows up.
    for (double value : SliceRates(service, 0, serviceMs, 4))
        quarters += (quarters.empty() ? L"" : L" / ") + FormatNumber(value);
    rate.SetNote(L"service by quarter: " + quarters + L" conn/s; before: " + tableBefore + L"; after: " + tableAfter +
                 L"; " + std::to_wstring(service.cFailed + bare.cFailed) + L" failed");
    each.SetNote(std::to_wstring(service.ends.size()) + L" connections to the service, " +
                 std::to_wstring(bare.ends.size()) + L" to the bare server");
}

void RunServiceDialogWaits(const CBenchOptions& options, CFigureList* pFigures)
{
    const int cRounds = options.bQuick ? 3 : 6;
    // How long a dialog stays open at most while a cached PACE for another reader waits.
    const DWORD dwHoldMs = 1000;
    // The baselines of all three figures are cached PACE connections made right before each
    // dialog.
    const wchar_t kAgainstNoDialog[] = L"the same, no dialog open";
    const wchar_t kAgainstCached[] = L"cached PACE, whole connection";
    CFigure& during = AddFigure(pFigures, L"service: cached PACE for reader B while reader A's dialog is open", L"ms",
                                kAgainstNoDialog);
    CFigure& pulled = AddFigure(pFigures, L"service: card pulled → reply to the dialog's PACE", L"ms", kAgainstCached);
    CFigure& cancelled = AddFigure(pFigures, L"service: Cancel clicked → reply to the dialog's PACE", L"ms",
                                   kAgainstCached);
    Progress(L"service dialog waits: %d rounds of a pulled card and a Cancel", cRounds);
    CWinsockSession winsock;
    CBenchProcess service;
    DWORD dwPort = 0;
    std::wstring failure;
    // PrepareReader resets the simulator, so the dialog reader has to be added after it.
    if (!winsock.IsStarted() || !PrepareReader() || SimAddReader(kDialogReader) != ERROR_SUCCESS ||
        SimInsertCard(kDialogReader, kDialogAtr, false, {}) != ERROR_SUCCESS)
        failure = L"the simulated world could not be prepared: " + SimLastError();
    else if (!StartService(&service, &dwPort))
        failure = L"the service did not start";
    if (!failure.empty())
    {
        for (CFigure* pFigure : {&during, &pulled, &cancelled})
            pFigure->SetFailed(failure);
        return;
    }

    LONG cFailed = 0;
    // A failure ends the rounds: the inner break leaves the current round, and the condition stops
    // the next.
    for (int round = 0; round < cRounds && cFailed == 0; ++round)
    {
        during.BeginRound();
        pulled.BeginRound();
        cancelled.BeginRound();
        // Each round ends one dialog by pulling its card and one by clicking Cancel, in that
        // order.
        for (bool bPull : {true, false})
        {
            // A failed baseline exchange is counted but does not stop the step. It still ends the
            // rounds after this one.
            for (int i = 0; i < 2; ++i)
            {
                const double ms = TimeExchange(dwPort, CloseKind::Abortive);
                if (ms < 0)
                {
                    ++cFailed;
                    continue;
                }
                during.AddBaseline(ms);
                (bPull ? pulled : cancelled).AddBaseline(ms);
            }

            std::unique_ptr<CAsyncExchange> pDialogPace;
            HWND hDialog = nullptr;
            // On success pDialogPace is still waiting for its reply, which comes only when the
            // dialog ends.
            if (!OpenDialog(service, dwPort, &pDialogPace, &hDialog))
            {
                ++cFailed;
                break;
            }
            // A PACE for the first reader, whose CAN is cached, sent while the dialog is open.
            CAsyncExchange cached(dwPort, kPaceCommand);
            if (!cached.Start())
            {
                ++cFailed;
                break;
            }
            // Waits up to dwHoldMs. If the cached PACE is answered sooner, the dialog is ended
            // sooner.
            cached.Wait(dwHoldMs);

            // Taken just before the dialog is ended, so the pulled and cancelled times run from
            // that step to the dialog PACE's reply.
            const double endMs = NowMs();
            // The Cancel case posts a click to the dialog's IDCANCEL button instead of pulling the
            // card.
            const bool bEnded = bPull ? SimRemoveCard(kDialogReader) == ERROR_SUCCESS
                                      : PostMessageW(GetDlgItem(hDialog, IDCANCEL), BM_CLICK, 0, 0) != FALSE;
            // Both exchanges must have replied, and the cached one must carry kCachedCan. The
            // dialog PACE's reply content is not checked.
            if (!bEnded || !pDialogPace->Wait(kExchangeTimeoutMs) || !pDialogPace->Replied() || !cached.Wait(kExchangeTimeoutMs) ||
                !cached.Replied() || cached.Reply() != kCachedCan)
            {
                ++cFailed;
                break;
            }
            during.AddSubject(cached.EndMs() - cached.StartMs());
            (bPull ? pulled : cancelled).AddSubject(pDialogPace->EndMs() - endMs);
            // After a pull the card is only reinserted; after a Cancel it is pulled first.
            if (!ResetDialogCard(!bPull))
            {
                ++cFailed;
                break;
            }
        }
    }
    StopService(&service);
    during.SetNote(L"the dialog stays open for at most " + std::to_wstring(dwHoldMs) +
                   L" ms while the PACE for B waits; a PACE that waits longer waited for the dialog");
    pulled.SetNote(L"from SimRemoveCard to the end of the reply; baseline: a whole cached PACE connection");
    cancelled.SetNote(L"from the posted BM_CLICK to the end of the reply (the dialog's card watcher is stopped first)");
    if (cFailed > 0)
        during.AppendNote(L"; the run stopped after a failed step (" + std::to_wstring(cFailed) + L")");
}

namespace
{
// Valid clients at a steady pace: one cached PACE every kProbeIntervalMs, each on a thread of its own.
constexpr DWORD kProbeIntervalMs = 200;
// The exchange timeout of each probe, and also the time an unserved probe counts as.
constexpr DWORD kProbeTimeoutMs = 10000;
// TIME_WAIT rows expire after 60 s.
constexpr DWORD kQuietTableWaitMs = 65000;

// Collects one time per probe client in start order, served or not.
struct CProbe
{
    DWORD dwPort = 0;
    std::vector<double> times;  // one per client; an unserved one counts as kProbeTimeoutMs
    LONG cServed = 0;
};

struct CProbeClient
{
    // ms stays -1 unless the exchange got a reply.
    DWORD dwPort = 0;
    double ms = -1;
};

// Writes ms only on success, so a failure leaves -1.
DWORD WINAPI ProbeClientProc(LPVOID pvClient)
{
    CProbeClient* pClient = static_cast<CProbeClient*>(pvClient);
    const double t0 = NowMs();
    if (Exchange(pClient->dwPort, kPaceCommand, CloseKind::Abortive, kProbeTimeoutMs))
        pClient->ms = NowMs() - t0;
    return 0;
}

// The i-th client starts at t0 + i*kProbeIntervalMs, so a 5000 ms window starts about 25 clients
// and a 10000 ms window about 50.
CProbe RunProbe(DWORD dwPort, double windowMs)
{
    CProbe probe;
    std::vector<std::unique_ptr<CProbeClient>> clients;
    std::vector<CKernelHandle> threads;
    const double t0 = NowMs();
    for (int i = 0; NowMs() < t0 + windowMs; ++i)
    {
        const double nextMs = t0 + i * static_cast<double>(kProbeIntervalMs);
        // A client that is behind schedule starts without a sleep, so late clients go out back to
        // back until the schedule catches up.
        if (nextMs > NowMs())
            Sleep(static_cast<DWORD>(nextMs - NowMs()));  // pacing the clients, not a wait on the server
        // Held by unique_ptr, so each client's address stays the same while the vector grows; its
        // thread holds a raw pointer.
        clients.push_back(std::make_unique<CProbeClient>());
        clients.back()->dwPort = dwPort;
        // Added even when CreateThread fails, so threads and clients keep the same index.
        threads.emplace_back(CreateThread(nullptr, 0, ProbeClientProc, clients.back().get(), 0, nullptr));
        if (!threads.back())
            clients.back()->ms = -1;
    }
    // Each thread is bounded by kProbeTimeoutMs, so this join ends. Reading ms before it would
    // race the threads.
    for (CKernelHandle& thread : threads)
    {
        if (thread)
            WaitForSingleObject(thread.Get(), INFINITE);
    }
    for (const auto& pClient : clients)
    {
        // Counting an unserved client as kProbeTimeoutMs keeps failures in the quantiles instead
        // of dropping them.
        probe.cServed += pClient->ms >= 0 ? 1 : 0;
        probe.times.push_back(pClient->ms >= 0 ? pClient->ms : kProbeTimeoutMs);
    }
    return probe;
}

// Takes the vector by value, so sorting does not reorder the caller's times. It picks the lower
// nearest rank: with 50 values, q = 0.99 gives index floor(0.99*49) = 48, the second largest. An
// empty vector gives -1.
double Quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
}

}  // namespace

void RunServiceFloods(const CBenchOptions& options, CFigureList* pFigures)
{
    const double windowMs = options.bQuick ? 5000 : 10000;
    // Each flood has a label, a cap on open connections, and what its connections send.
    const struct
    {
        const wchar_t* pszName;
        size_t cMaxOpen;
        FloodSpeech speech;
    } floods[] = {
        {L"a Windows process's flood that keeps 500 silent connections", 500, FloodSpeech::Nothing},
        {L"100 clients of this user that hold their connection without a command", 100, FloodSpeech::Hello},
    };
    CWinsockSession winsock;
    CServers servers;
    // Both floods use the same servers. If they did not start, each flood's figures are still
    // added and marked failed.
    const bool bStarted = winsock.IsStarted() && servers.Start();
    for (const auto& flood : floods)
    {
        const std::wstring name = L"service: valid cached PACE, 5 a second, during " + std::wstring(flood.pszName);
        // median compares the service under flood with no flood; floor compares it with the floor
        // under the same flood.
        CFigure& median = AddFigure(pFigures, name, L"ms", L"the same, no flood");
        CFigure& floor = AddFigure(pFigures, name, L"ms", L"floor, the same flood on it");
        if (!bStarted)
        {
            median.SetFailed(L"the servers did not start");
            floor.SetFailed(L"the servers did not start");
            continue;
        }
        Progress(L"service flood: %ls, %.0f s without, %.0f s with it, %.0f s with it on the floor", flood.pszName,
                 windowMs / 1000, windowMs / 1000, windowMs / 1000);
        // What an earlier flood left (TIME_WAIT rows, connections still being ended) is waited out first.
        WaitForQuietTcpTable(kQuietTableWaitMs);
        // The order is: the service without a flood, the service flooded, then the floor flooded.
        const CProbe quiet = RunProbe(servers.dwServicePort, windowMs);
        // Taken right after the quiet probe, to compare with the read taken under the flood.
        const double quietReadMs = TimeOwnerTableRead();
        double floodReadMs = -1;
        size_t cMade = 0;
        CProbe flooded;
        {
            // The flood lives only in this scope. The number of connections Stop returns goes into
            // the note.
            CConnectionFlood running(servers.dwServicePort, flood.cMaxOpen, flood.speech);
            flooded = RunProbe(servers.dwServicePort, windowMs);
            floodReadMs = TimeOwnerTableRead();  // while the flood still runs
            cMade = running.Stop();
        }
        CProbe floorFlooded;
        {
            // The same flood settings aimed at the floor, ending with this scope.
            CConnectionFlood running(servers.dwFloorPort, flood.cMaxOpen, flood.speech);
            floorFlooded = RunProbe(servers.dwFloorPort, windowMs);
        }
        median.BeginRound();
        floor.BeginRound();
        // The flooded service times are the subject of both figures.
        for (double ms : flooded.times)
        {
            median.AddSubject(ms);
            floor.AddSubject(ms);
        }
        for (double ms : quiet.times)
            median.AddBaseline(ms);
        for (double ms : floorFlooded.times)
            floor.AddBaseline(ms);
        // A quiet p99 of -1 (an empty probe) or 0 makes the ratio in the note 0 instead of a
        // division by it.
        const double p99 = Quantile(flooded.times, 0.99);
        const double quietP99 = Quantile(quiet.times, 0.99);
        median.SetNote(L"served " + std::to_wstring(flooded.cServed) + L" of " +
                       std::to_wstring(flooded.times.size()) + L" (no flood: " + std::to_wstring(quiet.cServed) +
                       L" of " + std::to_wstring(quiet.times.size()) + L"); p99 " + FormatNumber(p99) + L" ms, " +
                       FormatNumber(quietP99 > 0 ? p99 / quietP99 : 0) +
                       L"x the p99 without; one read of all rows with owners alone " + FormatNumber(floodReadMs) + L" ms (" +
                       FormatNumber(quietReadMs) + L" ms without; negative: the read failed; Wine answers reads one "
                       L"at a time, so a check per connection waits for the rest of the read in flight and then its "
                       L"own: median 1.5x, p99 2x of it at best); the flood made " +
                       std::to_wstring(cMade) + L" connections; an unserved client counts as " +
                       std::to_wstring(kProbeTimeoutMs) + L" ms");
        // The floor's served count and p99 are set beside the service's, from its own flooded
        // probe.
        floor.SetNote(L"the floor served " + std::to_wstring(floorFlooded.cServed) + L" of " +
                      std::to_wstring(floorFlooded.times.size()) + L", p99 " +
                      FormatNumber(Quantile(floorFlooded.times, 0.99)) + L" ms");
    }
}
