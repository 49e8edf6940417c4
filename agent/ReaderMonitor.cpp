#include "ReaderMonitor.h"

#include <atomic>
#include <cwchar>
#include <memory>

#include "AgentLog.h"
#include "PresenceChange.h"
#include "ServiceOutage.h"

namespace
{
constexpr DWORD kCycleMs = 500;
constexpr DWORD kFirstPassWaitMs = 10000;
constexpr DWORD kFirstPassPollMs = 1000;
constexpr int kFirstPassPolls = 10;
constexpr DWORD kStopWaitMs = 2000;
// Stop waits this long in all for a listener call to return, and then this long for the thread to
// end on its own after the call.
constexpr ULONGLONG kStopLimitMs = 10000;
constexpr DWORD kExitGraceMs = 500;
constexpr DWORD kListenerCallPollMs = 50;

constexpr ULONG_PTR kPending = 1;
constexpr ULONG_PTR kSettled = 0;
constexpr DWORD kIgnoreOrMute = SCARD_STATE_IGNORE | SCARD_STATE_MUTE;
constexpr DWORD kEventCountMask = ReaderStateBits::kEventCountMask;
static_assert(ReaderStateBits::kIgnore == SCARD_STATE_IGNORE && ReaderStateBits::kPresent == SCARD_STATE_PRESENT &&
                  ReaderStateBits::kMute == SCARD_STATE_MUTE,
              "the presence rules use WinSCard's state bits");

// Process-wide monitor state. After Start has created the thread only the thread changes the
// records, the name list, the count and the context; Stop reads the context to cancel a wait.
HANDLE s_hFirstPassEvent = nullptr;
DWORD s_dwScope = SCARD_SCOPE_USER;
DWORD s_cReaders = 0;
std::atomic<CReaderListener*> s_pListener{nullptr};
std::atomic<SCARDCONTEXT> s_hContext{0};
SCARD_READERSTATEW* s_pReaderStates = nullptr;
wchar_t* s_pszReaderNames = nullptr;
std::atomic<LONG> s_lStopRequests{0};
std::atomic<bool> s_bFirstPassDone{false};
// Set while the thread may be inside a listener call, so Stop never ends it forcibly there.
std::atomic<bool> s_bInListenerCall{false};
std::atomic<ULONG> s_cCompletedCycles{0};
std::atomic<ULONG> s_cStopWaitsOnListenerCall{0};

// What the debug log last said about the smart-card service, so that it says each change once. Only
// the monitor thread uses it.
enum class ServiceSeen
{
    Unknown,
    Available,
    Unavailable,
};
ServiceSeen s_serviceSeen = ServiceSeen::Unknown;
// What the event log is told about the service: a long outage and the return after it.
CServiceOutage s_serviceOutage;
// The last failure of each call that the log has told, so that one that repeats every cycle is told
// once; 0 after a success.
LONG s_lListFailureTold = 0;
LONG s_lWaitFailureTold = 0;

void NoteServiceAvailable()
{
    s_serviceOutage.OnAvailable(GetTickCount64());
    if (s_serviceSeen == ServiceSeen::Available)
        return;
    DebugLogF(s_serviceSeen == ServiceSeen::Unknown ? L"smart-card service available" : L"smart-card service back");
    s_serviceSeen = ServiceSeen::Available;
}

void NoteServiceUnavailable(const wchar_t* pszCall, LONG lResult)
{
    s_serviceOutage.OnUnavailable(pszCall, lResult, GetTickCount64());
    if (s_serviceSeen == ServiceSeen::Unavailable)
        return;
    DebugLogF(L"smart-card service unavailable: %ls answers %ls; trying again every %lu ms", pszCall,
              StatusForLog(lResult).c_str(), kCycleMs);
    s_serviceSeen = ServiceSeen::Unavailable;
}

bool StopRequested()
{
    return s_lStopRequests.load() != 0;
}

void ReleaseContext()
{
    const SCARDCONTEXT hContext = s_hContext.exchange(0);
    if (hContext != 0)
        SCardReleaseContext(hContext);
}

void FreeReaders()
{
    delete[] s_pszReaderNames;
    s_pszReaderNames = nullptr;
    s_cReaders = 0;
    delete[] s_pReaderStates;
    s_pReaderStates = nullptr;
}

// The flag goes up before the stop test, so once Stop has seen it down no call can begin.
template <typename TCall>
void CallListener(TCall call)
{
    s_bInListenerCall.store(true);
    CReaderListener* pListener = s_pListener.load();
    if (pListener != nullptr && !StopRequested())
        call(pListener);
    s_bInListenerCall.store(false);
}

void ReportRemoved(const wchar_t* pszReader)
{
    DebugLogF(L"reader \"%ls\" gone", pszReader);
    CallListener([pszReader](CReaderListener* p) { p->OnReaderRemoved(pszReader); });
}

// The flag goes up before the event: Start, woken by the event, must not find it still down and sleep.
void SignalFirstPass()
{
    if (s_bFirstPassDone.exchange(true))
        return;
    SetEvent(s_hFirstPassEvent);
}

// Asks PC/SC for all readers. On success *ppszList holds the multi-string (null for an empty list).
LONG ListReaders(SCARDCONTEXT hContext, std::unique_ptr<wchar_t[]>* ppszList, DWORD* pcchList)
{
    ppszList->reset();
    *pcchList = 0;
    if (SCardIsValidContext(hContext) != SCARD_S_SUCCESS)
        return SCARD_E_NO_SERVICE;

    LONG lResult;
    do
    {
        ppszList->reset();
        DWORD cch = 0;
        lResult = SCardListReadersW(hContext, nullptr, nullptr, &cch);
        if (lResult != SCARD_S_SUCCESS)
            continue;
        if (cch == 0)
            break;
        std::unique_ptr<wchar_t[]> pszList(new wchar_t[cch]);
        lResult = SCardListReadersW(hContext, nullptr, pszList.get(), &cch);
        if (lResult == SCARD_S_SUCCESS && cch > 0)
        {
            pszList[cch - 1] = L'\0';  // the walk below never runs past the buffer
            *pcchList = cch;
            *ppszList = std::move(pszList);
        }
    } while (lResult == static_cast<LONG>(SCARD_E_INSUFFICIENT_BUFFER));
    return lResult;
}

DWORD CountNames(const wchar_t* pszList, DWORD cchList)
{
    DWORD cNames = 0;
    for (DWORD i = 0; pszList != nullptr && i < cchList && pszList[i] != L'\0'; i += static_cast<DWORD>(std::wcslen(pszList + i)) + 1)
        ++cNames;
    return cNames;
}

// Makes the new list current, keeping the records of readers that stay. False when a stop came
// while removals were reported; the new list is then dropped.
bool MergeReaders(std::unique_ptr<wchar_t[]> pszNewNames, DWORD cchNewNames)
{
    const DWORD cNew = CountNames(pszNewNames.get(), cchNewNames);
    std::unique_ptr<SCARD_READERSTATEW[]> pNewStates(cNew ? new SCARD_READERSTATEW[cNew]() : nullptr);

    for (DWORD i = 0; i < s_cReaders; ++i)
        s_pReaderStates[i].pvUserData = reinterpret_cast<void*>(kPending);

    wchar_t* pszName = pszNewNames.get();
    for (DWORD n = 0; n < cNew; ++n, pszName += std::wcslen(pszName) + 1)
    {
        SCARD_READERSTATEW& newState = pNewStates[n];
        newState.pvUserData = reinterpret_cast<void*>(kPending);
        newState.dwCurrentState = SCARD_STATE_UNAWARE;
        for (DWORD i = 0; i < s_cReaders; ++i)
        {
            if (std::wcscmp(s_pReaderStates[i].szReader, pszName) != 0)
                continue;
            s_pReaderStates[i].pvUserData = reinterpret_cast<void*>(kSettled);
            newState = s_pReaderStates[i];
            if (newState.dwCurrentState == SCARD_STATE_UNAWARE)
                newState.pvUserData = reinterpret_cast<void*>(kPending);  // not seen yet: its first look is to come
            break;
        }
        newState.szReader = pszName;
    }

    for (DWORD i = 0; i < s_cReaders; ++i)
    {
        if (reinterpret_cast<ULONG_PTR>(s_pReaderStates[i].pvUserData) != kPending)
            continue;
        ReportRemoved(s_pReaderStates[i].szReader);
        if (StopRequested())
            return false;
    }

    FreeReaders();
    s_pszReaderNames = pszNewNames.release();
    s_pReaderStates = pNewStates.release();
    s_cReaders = cNew;
    return true;
}

// Tells the listener what a known reader's change means (PresenceChange.h). A removal or arrival that
// the live record does not show as a flip of the present bit (a card swapped between two looks, a card
// turning mute or readable) goes out as a copy whose previous and new states do show it.
void ReportPresenceChange(SCARD_READERSTATEW* pState)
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
    arrival.pvUserData = nullptr;
    arrival.dwCurrentState = (dwPrevious & kEventCountMask) | SCARD_STATE_EMPTY;
    CallListener([&arrival](CReaderListener* p) { p->OnReaderStateChanged(&arrival); });
}

// What the monitor acknowledges as a reader's current state for the next wait: the reader's state
// without the bits that only answer (CHANGED; UNKNOWN, for a reader PC/SC no longer knows) or ask
// PC/SC to skip the entry (IGNORE). A reader gone meanwhile so becomes UNAWARE, and the next wait
// that finds it back reports its state at once.
DWORD AcknowledgedState(DWORD dwEventState)
{
    return dwEventState & ~static_cast<DWORD>(SCARD_STATE_IGNORE | SCARD_STATE_CHANGED | SCARD_STATE_UNKNOWN);
}

// After a successful status wait. False when a stop was seen and the thread must leave.
bool RunStatusPass()
{
    for (DWORD i = 0; i < s_cReaders; ++i)
    {
        if (StopRequested())
            return true;  // ends the pass; the cycle's own stop test follows
        SCARD_READERSTATEW* pState = &s_pReaderStates[i];
        if (reinterpret_cast<ULONG_PTR>(pState->pvUserData) != kSettled)
        {
            const DWORD dwState = AcknowledgedState(pState->dwEventState);
            pState->dwEventState = dwState;
            pState->dwCurrentState = dwState;
            if (dwState == SCARD_STATE_UNAWARE)
                continue;  // gone before its first look: still pending, seen when it is back
            pState->pvUserData = reinterpret_cast<void*>(kSettled);
            DebugLogF(L"reader \"%ls\" seen: %ls%ls", pState->szReader, ReaderStateForLog(dwState).c_str(),
                      (dwState & SCARD_STATE_MUTE) != 0 ? L"; its card does not answer (mute) and is not read" : L"");
            if ((dwState & kIgnoreOrMute) == 0)
                CallListener([pState](CReaderListener* p) { p->OnReaderAdded(pState); });
            if (StopRequested())
                return false;
            continue;
        }
        if ((pState->dwEventState & SCARD_STATE_CHANGED) == 0)
            continue;

        pState->dwEventState &= ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        if ((pState->dwEventState & SCARD_STATE_MUTE) != 0 && (pState->dwCurrentState & SCARD_STATE_MUTE) == 0)
            DebugLogF(L"reader \"%ls\": the card does not answer (mute) and is not read", pState->szReader);
        ReportPresenceChange(pState);
        pState->dwCurrentState = AcknowledgedState(pState->dwEventState);
        if (StopRequested())
            return false;
    }
    return true;
}

// After a status wait that failed: every reader is gone, and so is the context.
bool DropAllReaders(LONG lWait)
{
    if (StopRequested())
        return false;
    if (lWait != s_lWaitFailureTold)
        DebugLogF(L"status wait failed with %ls: every reader is dropped, the context too",
                  StatusForLog(lWait).c_str());
    s_lWaitFailureTold = lWait;
    for (DWORD i = 0; i < s_cReaders; ++i)
    {
        ReportRemoved(s_pReaderStates[i].szReader);
        if (StopRequested())
            return false;
    }
    FreeReaders();
    ReleaseContext();
    return true;
}

// One cycle; false when the thread must leave.
bool RunCycle()
{
    if (s_hContext.load() == 0)
    {
        SCARDCONTEXT hContext = 0;
        const LONG lContext = SCardEstablishContext(s_dwScope, nullptr, nullptr, &hContext);
        if (lContext != SCARD_S_SUCCESS)
        {
            NoteServiceUnavailable(L"SCardEstablishContext", lContext);
            // Windows 8 and later run no smart-card service while no reader is plugged in: no
            // service, no reader to report, so the start need not wait for one.
            if (lContext == static_cast<LONG>(SCARD_E_NO_SERVICE))
                SignalFirstPass();
            Sleep(kCycleMs);
            return !StopRequested();
        }
        s_hContext.store(hContext);
    }

    std::unique_ptr<wchar_t[]> pszList;
    DWORD cchList = 0;
    const LONG lList = ListReaders(s_hContext.load(), &pszList, &cchList);
    if (StopRequested())
        return false;

    bool bMerge = true;
    switch (lList)
    {
    case SCARD_S_SUCCESS:
        NoteServiceAvailable();
        s_lListFailureTold = 0;
        break;
    case static_cast<LONG>(SCARD_E_NO_READERS_AVAILABLE):
        NoteServiceAvailable();
        s_lListFailureTold = 0;
        pszList.reset();
        cchList = 0;
        break;
    case ERROR_INVALID_HANDLE:
    case static_cast<LONG>(SCARD_E_INVALID_HANDLE):
    case static_cast<LONG>(SCARD_E_NO_SERVICE):
    case static_cast<LONG>(SCARD_E_SERVICE_STOPPED):
        NoteServiceUnavailable(L"the reader list", lList);
        ReleaseContext();
        pszList.reset();
        cchList = 0;
        break;
    default:
        if (lList != s_lListFailureTold)
            DebugLogF(L"the reader list failed with %ls: the readers known are kept",
                      StatusForLog(lList).c_str());
        s_lListFailureTold = lList;
        bMerge = false;  // keep watching the readers we know
        break;
    }
    if (StopRequested())
        return false;
    if (bMerge && !MergeReaders(std::move(pszList), cchList))
        return false;

    if (s_cReaders == 0)
    {
        SignalFirstPass();
        Sleep(kCycleMs);
        return !StopRequested();
    }

    const LONG lWait = SCardGetStatusChangeW(s_hContext.load(), kCycleMs, s_pReaderStates, s_cReaders);
    if (StopRequested())
        return false;
    if (lWait == SCARD_S_SUCCESS || lWait == static_cast<LONG>(SCARD_E_TIMEOUT))
        s_lWaitFailureTold = 0;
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
}  // namespace

DWORD WINAPI CReaderMonitor::MonitorThreadProc(LPVOID)
{
    while (!StopRequested() && RunCycle())
        ++s_cCompletedCycles;
    // The listener is not told about readers still known.
    FreeReaders();
    ReleaseContext();
    s_bFirstPassDone.store(false);
    return 0;
}

CReaderMonitor::CReaderMonitor() : m_hThread(nullptr), m_bStopRaised(false)
{
}

CReaderMonitor::~CReaderMonitor()
{
    // A thread left inside a listener call may still signal the event on its way out.
    if (!Stop())
        return;
    if (s_hFirstPassEvent)
    {
        CloseHandle(s_hFirstPassEvent);
        s_hFirstPassEvent = nullptr;
    }
}

void CReaderMonitor::Start(CReaderListener* pListener)
{
    // A running thread owns the records, the context and the event: leave them all to it.
    if (m_hThread != nullptr)
        return;
    s_dwScope = SCARD_SCOPE_USER;
    s_serviceSeen = ServiceSeen::Unknown;
    s_lListFailureTold = 0;
    s_lWaitFailureTold = 0;
    s_pListener.store(pListener);
    FreeReaders();
    ReleaseContext();
    s_bFirstPassDone.store(false);
    if (s_hFirstPassEvent)
        CloseHandle(s_hFirstPassEvent);
    s_hFirstPassEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);

    m_hThread = CreateThread(nullptr, 0, MonitorThreadProc, this, 0, nullptr);
    WaitForSingleObject(s_hFirstPassEvent, kFirstPassWaitMs);
    for (int i = 0; i < kFirstPassPolls && !s_bFirstPassDone.load(); ++i)
        Sleep(kFirstPassPollMs);
}

bool CReaderMonitor::Stop()
{
    if (m_hThread == nullptr)
        return true;
    const ULONGLONG ullStart = GetTickCount64();
    s_pListener.store(nullptr);
    if (!m_bStopRaised)
    {
        ++s_lStopRequests;
        m_bStopRaised = true;
    }
    const SCARDCONTEXT hContext = s_hContext.load();
    if (hContext != 0 && SCardIsValidContext(hContext) == SCARD_S_SUCCESS)
        SCardCancel(hContext);

    if (WaitForSingleObject(m_hThread, kStopWaitMs) == WAIT_TIMEOUT)
    {
        if (s_bInListenerCall.load())
            ++s_cStopWaitsOnListenerCall;
        // A listener call may hold the listener's lock: the thread is never ended inside one. Wait for
        // the call, up to the limit, then give the thread a moment for its own way out (it may be in a
        // heap free or a PC/SC release) before it is ended forcibly.
        while (s_bInListenerCall.load() && GetTickCount64() - ullStart < kStopLimitMs &&
               WaitForSingleObject(m_hThread, kListenerCallPollMs) == WAIT_TIMEOUT)
        {
        }
        if (WaitForSingleObject(m_hThread, 0) == WAIT_TIMEOUT)
        {
            if (s_bInListenerCall.load())
                return false;  // left running with the stop raised: it leaves when its call returns
            if (WaitForSingleObject(m_hThread, kExitGraceMs) == WAIT_TIMEOUT)
                TerminateThread(m_hThread, 0);
        }
    }
    --s_lStopRequests;
    m_bStopRaised = false;
    CloseHandle(m_hThread);
    m_hThread = nullptr;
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
