#include "ReaderMonitor.h"

#include <atomic>
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

#include "AgentLog.h"
#include "PresenceChange.h"
#include "ScardContext.h"
#include "ServiceOutage.h"
#include "Threads.h"

namespace
{
constexpr DWORD kCycleMs = 500;
// Start's wait for the first pass: its 10 s, then up to ten 1 s pauses, as one wait.
constexpr DWORD kFirstPassWaitMs = 20000;
constexpr DWORD kStopWaitMs = 2000;
// Stop waits this long in all for a listener call to return, and then this long for the thread to
// end on its own after the call.
constexpr ULONGLONG kStopLimitMs = 10000;
constexpr DWORD kExitGraceMs = 500;
constexpr DWORD kListenerCallPollMs = 50;

constexpr ULONG_PTR kPending = 1;
constexpr ULONG_PTR kSettled = 0;
constexpr DWORD kIgnoreOrMute = SCARD_STATE_IGNORE | SCARD_STATE_MUTE;
// A reader that PC/SC no longer knows: the list is read again at once.
constexpr DWORD kReaderGone = SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE;
constexpr DWORD kEventCountMask = ReaderStateBits::kEventCountMask;
static_assert(ReaderStateBits::kIgnore == SCARD_STATE_IGNORE && ReaderStateBits::kPresent == SCARD_STATE_PRESENT &&
                  ReaderStateBits::kMute == SCARD_STATE_MUTE,
              "the presence rules use WinSCard's state bits");

std::atomic<ULONG> s_cCompletedCycles{0};
std::atomic<ULONG> s_cStopWaitsOnListenerCall{0};

// The state the monitor hands back to PC/SC as what it knows. IGNORE asks PC/SC to skip the reader,
// CHANGED only reports and UNKNOWN says PC/SC no longer knows the reader: a record that kept IGNORE
// would never be woken by the reader again (a reader that went and came back would stay unwatched). A
// reader gone meanwhile so becomes UNAWARE, and the next wait that finds it back reports it at once.
DWORD AcknowledgedState(DWORD dwEventState)
{
    return dwEventState & ~static_cast<DWORD>(SCARD_STATE_IGNORE | SCARD_STATE_CHANGED | SCARD_STATE_UNKNOWN);
}

DWORD WithoutChanged(DWORD dwState)
{
    return dwState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
}

bool IsPending(const SCARD_READERSTATEW& state)
{
    return reinterpret_cast<ULONG_PTR>(state.pvUserData) != kSettled;
}

void SetMark(SCARD_READERSTATEW* pState, ULONG_PTR mark)
{
    pState->pvUserData = reinterpret_cast<void*>(mark);
}

DWORD CountNames(const std::vector<wchar_t>& names)
{
    DWORD cNames = 0;
    for (size_t i = 0; i < names.size() && names[i] != L'\0'; i += std::wcslen(&names[i]) + 1)
        ++cNames;
    return cNames;
}

// What the debug log last said about the smart-card service, so that it says each change once.
enum class ServiceSeen
{
    Unknown,
    Available,
    Unavailable,
};
}  // namespace

// What Start, Stop and the thread share. The thread holds a reference of its own.
struct CReaderMonitorShared
{
    std::atomic<CReaderListener*> pListener{nullptr};
    std::atomic<bool> bStop{false};
    // Set while the thread may be inside a listener call, so Stop knows to wait for the call.
    std::atomic<bool> bInListenerCall{false};
    std::atomic<bool> bFirstPassDone{false};
    // The thread's context, for Stop's cancel of a status wait; 0 while it has none.
    std::atomic<SCARDCONTEXT> hContext{0};
    CKernelHandle firstPassEvent;  // manual reset, set once by the thread
    CKernelHandle stopEvent;       // manual reset, set by Stop: ends the thread's pauses at once
};

namespace
{
// The monitor thread's own state: its context, the reader names and the records that point into them.
class CMonitorThread
{
public:
    explicit CMonitorThread(std::shared_ptr<CReaderMonitorShared> pShared) : m_pShared(std::move(pShared)) {}
    ~CMonitorThread() { ReleaseContext(); }
    CMonitorThread(const CMonitorThread&) = delete;
    CMonitorThread& operator=(const CMonitorThread&) = delete;

    void Run();

private:
    // One cycle; false when the thread must leave.
    bool RunCycle();
    bool EnsureContext();
    void ReleaseContext();
    // The list is read when a cycle's time is up, after a context or the readers were dropped, and at
    // once when a wait says a reader is gone; not after every card event.
    bool IsListDue() const;
    DWORD TimeUntilListDue() const;
    bool RefreshReaders();
    LONG ListReaders(std::vector<wchar_t>* pNames);
    bool MergeReaders(std::vector<wchar_t> names);
    bool WaitAndReport();
    bool RunStatusPass();
    bool ReportFirstSight(SCARD_READERSTATEW* pState);
    bool ReportChange(SCARD_READERSTATEW* pState);
    void ReportPresenceChange(SCARD_READERSTATEW* pState);
    bool DropAllReaders(LONG lWait);
    void ReportRemoved(const wchar_t* pszReader);
    bool Pause();
    bool StopRequested() const { return m_pShared->bStop.load(); }
    void SignalFirstPass();
    void NoteServiceAvailable();
    void NoteServiceUnavailable(const wchar_t* pszCall, LONG lResult);

    // The listener's bracket around the calls of one pass; its end is told on every way out.
    class CChangesBracket
    {
    public:
        explicit CChangesBracket(CMonitorThread* pThread) : m_pThread(pThread)
        {
            m_pThread->CallListener([](CReaderListener* p) { p->OnChangesBegin(); });
        }
        ~CChangesBracket()
        {
            m_pThread->CallListener([](CReaderListener* p) { p->OnChangesEnd(); });
        }
        CChangesBracket(const CChangesBracket&) = delete;
        CChangesBracket& operator=(const CChangesBracket&) = delete;

    private:
        CMonitorThread* m_pThread;
    };

    // The flag goes up before the stop test, so once Stop has seen it down no call can begin.
    template <typename TCall>
    void CallListener(TCall call)
    {
        m_pShared->bInListenerCall.store(true);
        CReaderListener* pListener = m_pShared->pListener.load();
        if (pListener != nullptr && !StopRequested())
            call(pListener);
        m_pShared->bInListenerCall.store(false);
    }

    std::shared_ptr<CReaderMonitorShared> m_pShared;
    CScardContext m_context;
    // The reader list exactly as PC/SC gave it (names separated by NUL); the records' szReader point into it.
    std::vector<wchar_t> m_names;
    std::vector<SCARD_READERSTATEW> m_states;
    ULONGLONG m_ullListedAt = 0;
    bool m_bListDue = true;
    ServiceSeen m_serviceSeen = ServiceSeen::Unknown;
    // What the event log is told about the service: a long outage and the return after it.
    CServiceOutage m_serviceOutage;
    // The last failure of each call that the log has told, so that one that repeats every cycle is told
    // once; 0 after a success.
    LONG m_lListFailureTold = 0;
    LONG m_lWaitFailureTold = 0;
};

void CMonitorThread::Run()
{
    while (!StopRequested() && RunCycle())
        ++s_cCompletedCycles;
    // The listener is not told about readers still known; the context goes with this object.
    m_pShared->bFirstPassDone.store(false);
}

bool CMonitorThread::RunCycle()
{
    if (!EnsureContext())
        return Pause();
    if (IsListDue() && !RefreshReaders())
        return false;
    if (m_states.empty())
    {
        SignalFirstPass();
        return Pause();
    }
    return WaitAndReport();
}

bool CMonitorThread::EnsureContext()
{
    if (m_context)
        return true;
    SCARDCONTEXT hContext = 0;
    const LONG lContext = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext);
    if (lContext != SCARD_S_SUCCESS)
    {
        NoteServiceUnavailable(L"SCardEstablishContext", lContext);
        // Windows 8 and later run no smart-card service while no reader is plugged in: no service, no
        // reader to report, so the start need not wait for one.
        if (lContext == static_cast<LONG>(SCARD_E_NO_SERVICE))
            SignalFirstPass();
        return false;
    }
    m_context.Reset(hContext);
    m_pShared->hContext.store(hContext);
    m_bListDue = true;
    return true;
}

void CMonitorThread::ReleaseContext()
{
    m_pShared->hContext.store(0);
    m_context.Reset();
}

bool CMonitorThread::IsListDue() const
{
    return m_bListDue || GetTickCount64() - m_ullListedAt >= kCycleMs;
}

DWORD CMonitorThread::TimeUntilListDue() const
{
    const ULONGLONG ullSince = GetTickCount64() - m_ullListedAt;
    return ullSince >= kCycleMs ? 0 : static_cast<DWORD>(kCycleMs - ullSince);
}

bool CMonitorThread::Pause()
{
    WaitForSingleObject(m_pShared->stopEvent.Get(), kCycleMs);
    return !StopRequested();
}

// Asks PC/SC for all readers. On success *pNames holds the multi-string (empty for an empty list).
LONG CMonitorThread::ListReaders(std::vector<wchar_t>* pNames)
{
    pNames->clear();
    if (SCardIsValidContext(m_context.Get()) != SCARD_S_SUCCESS)
        return SCARD_E_NO_SERVICE;
    LONG lResult;
    do
    {
        pNames->clear();
        DWORD cch = 0;
        lResult = SCardListReadersW(m_context.Get(), nullptr, nullptr, &cch);
        if (lResult != SCARD_S_SUCCESS || cch == 0)
            continue;
        pNames->assign(cch, L'\0');
        lResult = SCardListReadersW(m_context.Get(), nullptr, pNames->data(), &cch);
        if (lResult == SCARD_S_SUCCESS && cch > 0 && cch <= pNames->size())
        {
            pNames->resize(cch);
            pNames->back() = L'\0';  // the walks below never run past the buffer
        }
        else
        {
            pNames->clear();
        }
    } while (lResult == static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER));
    return lResult;
}

// Reads the list and merges it. False when a stop came meanwhile.
bool CMonitorThread::RefreshReaders()
{
    std::vector<wchar_t> names;
    const LONG lList = ListReaders(&names);
    if (StopRequested())
        return false;
    m_ullListedAt = GetTickCount64();
    m_bListDue = false;
    switch (lList)
    {
    case SCARD_S_SUCCESS:
        NoteServiceAvailable();
        m_lListFailureTold = 0;
        break;
    case static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE):
        NoteServiceAvailable();
        m_lListFailureTold = 0;
        names.clear();
        break;
    case ERROR_INVALID_HANDLE:
    case static_cast<LONG>(SCARD_E_INVALID_HANDLE):
    case static_cast<LONG>(SCARD_E_NO_SERVICE):
    case static_cast<LONG>(SCARD_E_SERVICE_STOPPED):
        NoteServiceUnavailable(L"the reader list", lList);
        ReleaseContext();
        names.clear();
        break;
    default:
        if (lList != m_lListFailureTold)
            DebugLogF(L"the reader list failed with %ls: the readers known are kept", StatusForLog(lList).c_str());
        m_lListFailureTold = lList;
        return true;  // keep watching the readers we know
    }
    return MergeReaders(std::move(names));
}

// Makes the new list current, keeping the records of readers that stay. False when a stop came
// while removals were reported; the new list is then dropped.
bool CMonitorThread::MergeReaders(std::vector<wchar_t> names)
{
    std::vector<SCARD_READERSTATEW> newStates(CountNames(names));
    for (SCARD_READERSTATEW& state : m_states)
        SetMark(&state, kPending);

    wchar_t* pszName = names.data();
    for (SCARD_READERSTATEW& newState : newStates)
    {
        SetMark(&newState, kPending);
        newState.dwCurrentState = SCARD_STATE_UNAWARE;
        for (SCARD_READERSTATEW& state : m_states)
        {
            if (std::wcscmp(state.szReader, pszName) != 0)
                continue;
            SetMark(&state, kSettled);
            newState = state;
            if (newState.dwCurrentState == SCARD_STATE_UNAWARE)
                SetMark(&newState, kPending);  // not seen yet: its first look is to come
            break;
        }
        newState.szReader = pszName;
        pszName += std::wcslen(pszName) + 1;
    }

    for (const SCARD_READERSTATEW& state : m_states)
    {
        if (!IsPending(state))
            continue;
        ReportRemoved(state.szReader);
        if (StopRequested())
            return false;
    }
    // Moving the buffer keeps its address: the new records still point into it.
    m_names = std::move(names);
    m_states = std::move(newStates);
    return true;
}

// Waits for a change until the list is due again, then reports what changed.
bool CMonitorThread::WaitAndReport()
{
    const LONG lWait = SCardGetStatusChangeW(m_context.Get(), TimeUntilListDue(), m_states.data(),
                                             static_cast<DWORD>(m_states.size()));
    if (StopRequested())
        return false;
    if (lWait == SCARD_S_SUCCESS || lWait == static_cast<LONG>(SCARD_E_TIMEOUT))
        m_lWaitFailureTold = 0;
    if (lWait == SCARD_S_SUCCESS)
    {
        if (!RunStatusPass())
            return false;
    }
    else if (lWait != static_cast<LONG>(SCARD_E_TIMEOUT))
    {
        if (!DropAllReaders(lWait))
            return false;
    }
    SignalFirstPass();
    return !StopRequested();
}

// After a successful status wait. False when a stop was seen and the thread must leave.
bool CMonitorThread::RunStatusPass()
{
    CChangesBracket bracket(this);
    for (SCARD_READERSTATEW& state : m_states)
    {
        if (StopRequested())
            return true;  // ends the pass; the cycle's own stop test follows
        if (IsPending(state))
        {
            if (!ReportFirstSight(&state))
                return false;
        }
        else if ((state.dwEventState & SCARD_STATE_CHANGED) != 0 && !ReportChange(&state))
        {
            return false;
        }
    }
    return true;
}

// A reader not reported yet: its first known state, told unless it is ignored or its card mute.
bool CMonitorThread::ReportFirstSight(SCARD_READERSTATEW* pState)
{
    pState->dwEventState = WithoutChanged(pState->dwEventState);
    pState->dwCurrentState = AcknowledgedState(pState->dwEventState);
    const DWORD dwState = pState->dwEventState;
    if ((dwState & kReaderGone) != 0)
        m_bListDue = true;
    if (pState->dwCurrentState == SCARD_STATE_UNAWARE)
        return !StopRequested();  // gone before its first look: still pending, seen when it is back
    SetMark(pState, kSettled);
    DebugLogF(L"reader \"%ls\" seen: %ls%ls", pState->szReader, ReaderStateForLog(dwState).c_str(),
              (dwState & SCARD_STATE_MUTE) != 0 ? L"; its card does not answer (mute) and is not read" : L"");
    if ((dwState & kIgnoreOrMute) == 0)
        CallListener([pState](CReaderListener* p) { p->OnReaderAdded(pState); });
    return !StopRequested();
}

// A known reader whose state changed: the listener hears of a change of presence only.
bool CMonitorThread::ReportChange(SCARD_READERSTATEW* pState)
{
    pState->dwEventState = WithoutChanged(pState->dwEventState);
    if ((pState->dwEventState & SCARD_STATE_MUTE) != 0 && (pState->dwCurrentState & SCARD_STATE_MUTE) == 0)
        DebugLogF(L"reader \"%ls\": the card does not answer (mute) and is not read", pState->szReader);
    if ((pState->dwEventState & kReaderGone) != 0)
        m_bListDue = true;
    ReportPresenceChange(pState);
    pState->dwCurrentState = AcknowledgedState(pState->dwEventState);
    return !StopRequested();
}

// Tells the listener what a known reader's change means (PresenceChange.h). A removal or arrival that
// the live record does not show as a flip of the present bit (a card swapped between two looks, a card
// turning mute or readable) goes out as a copy whose previous and new states do show it.
void CMonitorThread::ReportPresenceChange(SCARD_READERSTATEW* pState)
{
    const DWORD dwPrevious = pState->dwCurrentState;
    const DWORD dwNew = pState->dwEventState;
    const PresenceChange change = ClassifyPresenceChange(dwPrevious, dwNew);
    if (change.bRemoval)
    {
        if ((dwNew & SCARD_STATE_PRESENT) == 0)
        {
            CallListener([pState](CReaderListener* p) { p->OnReaderStateChanged(pState); });
        }
        else
        {
            SCARD_READERSTATEW removal = {};
            removal.szReader = pState->szReader;
            removal.dwCurrentState = dwPrevious;
            removal.dwEventState = (dwNew & kEventCountMask) | SCARD_STATE_EMPTY;
            CallListener([&removal](CReaderListener* p) { p->OnReaderStateChanged(&removal); });
        }
    }
    if (!change.bArrival || StopRequested())
        return;
    if ((dwPrevious & SCARD_STATE_PRESENT) == 0)
    {
        CallListener([pState](CReaderListener* p) { p->OnReaderStateChanged(pState); });
        return;
    }
    SCARD_READERSTATEW arrival = *pState;
    SetMark(&arrival, kSettled);
    arrival.dwCurrentState = (dwPrevious & kEventCountMask) | SCARD_STATE_EMPTY;
    CallListener([&arrival](CReaderListener* p) { p->OnReaderStateChanged(&arrival); });
}

// After a status wait that failed: every reader is gone, and so is the context.
bool CMonitorThread::DropAllReaders(LONG lWait)
{
    if (StopRequested())
        return false;
    if (lWait != m_lWaitFailureTold)
        DebugLogF(L"status wait failed with %ls: every reader is dropped, the context too",
                  StatusForLog(lWait).c_str());
    m_lWaitFailureTold = lWait;
    CChangesBracket bracket(this);
    for (const SCARD_READERSTATEW& state : m_states)
    {
        ReportRemoved(state.szReader);
        if (StopRequested())
            return false;
    }
    m_states.clear();
    m_names.clear();
    ReleaseContext();
    return true;
}

void CMonitorThread::ReportRemoved(const wchar_t* pszReader)
{
    DebugLogF(L"reader \"%ls\" gone", pszReader);
    CallListener([pszReader](CReaderListener* p) { p->OnReaderRemoved(pszReader); });
}

// The flag goes up before the event: Start, woken by the event, finds the first pass done.
void CMonitorThread::SignalFirstPass()
{
    if (!m_pShared->bFirstPassDone.exchange(true))
        SetEvent(m_pShared->firstPassEvent.Get());
}

void CMonitorThread::NoteServiceAvailable()
{
    m_serviceOutage.OnAvailable(GetTickCount64());
    if (m_serviceSeen == ServiceSeen::Available)
        return;
    DebugLogF(m_serviceSeen == ServiceSeen::Unknown ? L"smart-card service available" : L"smart-card service back");
    m_serviceSeen = ServiceSeen::Available;
}

void CMonitorThread::NoteServiceUnavailable(const wchar_t* pszCall, LONG lResult)
{
    m_serviceOutage.OnUnavailable(pszCall, lResult, GetTickCount64());
    if (m_serviceSeen == ServiceSeen::Unavailable)
        return;
    DebugLogF(L"smart-card service unavailable: %ls answers %ls; trying again every %lu ms", pszCall,
              StatusForLog(lResult).c_str(), kCycleMs);
    m_serviceSeen = ServiceSeen::Unavailable;
}

// The start block is a reference to the shared state, which the thread keeps until it ends.
DWORD WINAPI MonitorThreadProc(LPVOID pvParam)
{
    std::unique_ptr<std::shared_ptr<CReaderMonitorShared>> pShared(
        static_cast<std::shared_ptr<CReaderMonitorShared>*>(pvParam));
    CMonitorThread(*pShared).Run();
    return 0;
}
}  // namespace

CReaderMonitor::CReaderMonitor() = default;

CReaderMonitor::~CReaderMonitor()
{
    // A thread that Stop leaves running keeps the shared state alive by its own reference.
    Stop();
}

bool CReaderMonitor::Start(CReaderListener* pListener)
{
    // A running thread owns its records and context: leave it be.
    if (m_thread)
        return true;
    auto pShared = std::make_shared<CReaderMonitorShared>();
    pShared->pListener.store(pListener);
    pShared->firstPassEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    pShared->stopEvent.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!pShared->firstPassEvent || !pShared->stopEvent)
    {
        DebugLogF(L"the reader monitor could not start: no event (error %lu)", GetLastError());
        return false;
    }
    std::unique_ptr<std::shared_ptr<CReaderMonitorShared>> pStartBlock(
        new std::shared_ptr<CReaderMonitorShared>(pShared));
    m_thread = StartThread(MonitorThreadProc, pStartBlock.get());
    if (!m_thread)
    {
        DebugLogF(L"the reader monitor thread could not be started (error %lu): no reader is watched",
                  GetLastError());
        return false;
    }
    static_cast<void>(pStartBlock.release());  // the thread's now
    m_pShared = std::move(pShared);

    // A thread that ends before its first pass (it never does unless stopped) ends the wait too.
    const HANDLE rgWait[] = {m_pShared->firstPassEvent.Get(), m_thread.Get()};
    WaitForMultipleObjects(ARRAYSIZE(rgWait), rgWait, FALSE, kFirstPassWaitMs);
    return true;
}

bool CReaderMonitor::Stop()
{
    if (!m_thread)
        return true;
    const ULONGLONG ullStart = GetTickCount64();
    CReaderMonitorShared& shared = *m_pShared;
    shared.pListener.store(nullptr);
    shared.bStop.store(true);
    SetEvent(shared.stopEvent.Get());
    // A context the thread has just released merely fails the test: no cancel is sent.
    const SCARDCONTEXT hContext = shared.hContext.load();
    if (hContext != 0 && SCardIsValidContext(hContext) == SCARD_S_SUCCESS)
        SCardCancel(hContext);

    if (WaitForSingleObject(m_thread.Get(), kStopWaitMs) == WAIT_TIMEOUT)
    {
        if (shared.bInListenerCall.load())
            ++s_cStopWaitsOnListenerCall;
        // A listener call may hold the listener's lock: wait for it, up to the limit, then give the
        // thread a moment for its own way out (a heap free, a PC/SC release).
        while (shared.bInListenerCall.load() && GetTickCount64() - ullStart < kStopLimitMs &&
               WaitForSingleObject(m_thread.Get(), kListenerCallPollMs) == WAIT_TIMEOUT)
        {
        }
        if (WaitForSingleObject(m_thread.Get(), shared.bInListenerCall.load() ? 0 : kExitGraceMs) == WAIT_TIMEOUT)
            return false;  // left running with the stop raised: it leaves when its call returns
    }
    m_thread.Reset();
    m_pShared.reset();
    return true;
}

ULONG CReaderMonitor::CompletedCyclesForTesting()
{
    return s_cCompletedCycles.load();
}

ULONG CReaderMonitor::StopWaitsOnListenerCallForTesting()
{
    return s_cStopWaitsOnListenerCall.load();
}
