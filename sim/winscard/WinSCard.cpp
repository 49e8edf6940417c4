// Stand-in winscard.dll: the WinSCard calls of the smart-card service, answered from the
// simulated world with the behaviour that Windows documents.
#define WINSCARDAPI
#define WINSCARDDATA
#include <windows.h>
#include <winscard.h>

#include "SimWorld.h"
#include "TextConv.h"
#include "WinSCardAnswers.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

// Exported with C linkage under the names winscard.h declares, so SCARD_PCI_T0, SCARD_PCI_T1 and
// SCARD_PCI_RAW resolve to these. Each holds its protocol and the structure's size.
extern "C" const SCARD_IO_REQUEST g_rgSCardT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
extern "C" const SCARD_IO_REQUEST g_rgSCardT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
extern "C" const SCARD_IO_REQUEST g_rgSCardRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

namespace
{
using WinSCardAnswers::ReturnBuffer;
using WinSCardAnswers::ReturnStatus;
using WinSCardAnswers::StatusEntry;

// A status entry with this reader name asks about readers arriving or leaving, not about any one
// reader.
const wchar_t kPnpNotification[] = L"\\\\?PnP?\\Notification";

struct CSimContext
{
    // The world's service epoch when the context was made. Once the world's epoch differs, the
    // service has stopped since, and the context answers SCARD_E_SERVICE_STOPPED.
    DWORD dwEpoch = 0;
    std::vector<HANDLE> waitEvents;  // one per status wait in progress; SCardCancel sets them all
};

// What a card handle refers to: dwReaderId names the reader slot and dwCardSerial the card that
// was in it at connect time. A slot whose serial now differs no longer matches the handle.
struct CSimCard
{
    SCARDCONTEXT hContext = 0;
    DWORD dwReaderId = 0;
    DWORD dwCardSerial = 0;
    DWORD dwProtocol = 0;
    // Whether this handle took the reader exclusively; decides which of the reader's counts
    // ReleaseConnection undoes.
    bool bExclusive = false;
};

// Guards the two handle tables below and the handle counter; see CSimWorldLock for the lock order.
SRWLOCK g_lock = SRWLOCK_INIT;
// Both tables live in this process's memory only; the world is reached separately through
// SimWorld().
std::map<SCARDCONTEXT, CSimContext> g_contexts;
std::map<SCARDHANDLE, CSimCard> g_cards;
// One counter serves both handle kinds, so no two handles of a process share a counter value.
ULONG_PTR g_nextHandle = 0;

// Under g_lock: the context's entry, with every status wait under way on it ended as cancelled; null
// when there is no such context.
CSimContext* CancelWaits(SCARDCONTEXT hContext)
{
    // The caller holds g_lock. The events are manual-reset, so each stays set until its waiter
    // sees it; the waiter removes and closes the event itself.
    auto it = g_contexts.find(hContext);
    if (it == g_contexts.end())
        return nullptr;
    for (HANDLE hEvent : it->second.waitEvents)
        SetEvent(hEvent);
    return &it->second;
}

ULONG_PTR NewHandleValue(ULONG_PTR base)
{
    // Each new handle is base + 4 × counter. A process's first context is 0xCA000004, and a card
    // connected next gets 0xEA000008.
    return base + (++g_nextHandle) * 4;
}

// SCARD_S_SUCCESS when the context may be used now; a null context is the context-free form.
LONG CheckContext(SCARDCONTEXT hContext, bool bAllowNull)
{
    SimWorldState* pWorld = SimWorld();
    // Without a reachable world, every call reports that there is no service.
    if (!pWorld)
        return SCARD_E_NO_SERVICE;
    DWORD dwEpoch = 0;
    // A null context in the allowed form skips the table and leaves dwEpoch at 0, so only the
    // running state is checked.
    if (hContext != 0 || !bAllowNull)
    {
        // The local lock ends with this block, before the world lock is taken, so the two are not
        // held together here.
        CSimLocalLock local(g_lock);
        auto it = g_contexts.find(hContext);
        if (it == g_contexts.end())
            return SCARD_E_INVALID_HANDLE;
        dwEpoch = it->second.dwEpoch;
    }
    CSimWorldLock lock;
    // A real context sees a stopped service as SCARD_E_SERVICE_STOPPED; the context-free form sees
    // SCARD_E_NO_SERVICE.
    if (!pWorld->bServiceRunning)
        return hContext ? SCARD_E_SERVICE_STOPPED : SCARD_E_NO_SERVICE;
    // Example: a context made before a stop and used after a start passes the running check but
    // fails here.
    if (dwEpoch != 0 && dwEpoch != pWorld->dwServiceEpoch)
        return SCARD_E_SERVICE_STOPPED;
    return SCARD_S_SUCCESS;
}

// Text between the world (UTF-16) and a W or A entry point; the A forms use the ANSI code page.
std::wstring WorldText(const wchar_t* pszText)
{
    // The W forms pass UTF-16 straight through; the A forms below convert from the ANSI code page.
    return pszText;
}

std::wstring WorldText(const char* pszText)
{
    return AnsiToWide(pszText);
}

// The W form copies; the A overload converts to the ANSI code page.
void CallerText(const std::wstring& text, std::wstring* pText)
{
    *pText = text;
}

void CallerText(const std::wstring& text, std::string* pText)
{
    *pText = WideToAnsi(text);
}

// The reader names in the order they were plugged in; an error when the service is away or none is there.
LONG ListReaderNames(SCARDCONTEXT hContext, std::vector<std::wstring>* pNames)
{
    // The context-free form is allowed, so a null context lists the readers too.
    LONG lResult = CheckContext(hContext, true);
    if (lResult != SCARD_S_SUCCESS)
        return lResult;
    SimWorldState* pWorld = SimWorld();
    // Pairs are copied out under the world lock and sorted after it is let go, so the lock covers
    // only the copy.
    std::vector<std::pair<DWORD, std::wstring>> readers;
    {
        CSimWorldLock lock;
        for (const SimReaderSlot& reader : pWorld->readers)
        {
            if (reader.bUsed)
                readers.emplace_back(reader.dwReaderId, reader.szName);
        }
    }
    // Pairs sort by dwReaderId; the name only breaks ties.
    std::sort(readers.begin(), readers.end());
    for (auto& reader : readers)
        pNames->push_back(reader.second);
    // No readers is an error, not an empty multi-string.
    return pNames->empty() ? SCARD_E_NO_READERS_AVAILABLE : SCARD_S_SUCCESS;
}

// The reader names as one multi-string, NUL after each name and one more at the end.
template <typename T>
LONG ListReaders(SCARDCONTEXT hContext, T* mszReaders, LPDWORD pcchReaders)
{
    // pcchReaders is required; the rest of the buffer handling is ReturnBuffer's.
    if (!pcchReaders)
        return SCARD_E_INVALID_PARAMETER;
    std::vector<std::wstring> names;
    LONG lResult = ListReaderNames(hContext, &names);
    if (lResult != SCARD_S_SUCCESS)
        return lResult;
    std::basic_string<T> multi;
    for (const std::wstring& name : names)
    {
        std::basic_string<T> callerName;
        CallerText(name, &callerName);
        multi += callerName;
        multi.push_back(T(0));
    }
    // Example: readers "A" and "B" give A\0B\0\0, the 5 characters handed to ReturnBuffer.
    multi.push_back(T(0));
    return ReturnBuffer(multi.data(), static_cast<DWORD>(multi.size()), mszReaders, pcchReaders);
}

// One pass over the entries (SCARD_READERSTATEW or ...A, their reader names given as UTF-16) against
// the world; true when any entry differs from what the caller knows. Every entry's event state and
// ATR are filled either way.
template <typename TState>
bool EvaluateStates(SimWorldState* pWorld, const std::vector<std::wstring>& names, TState* rgStates, DWORD cStates)
{
    bool bAnyChanged = false;
    for (DWORD i = 0; i < cStates; i++)
    {
        TState& entry = rgStates[i];
        // names[i] is the UTF-16 form of rgStates[i].szReader, built by the caller in the same
        // order.
        const wchar_t* pszReader = names[i].c_str();
        // An entry naming neither the PnP name nor a plugged-in reader stays UnknownReader with an
        // actual state of 0.
        StatusEntry kind = StatusEntry::UnknownReader;
        DWORD dwActual = 0;
        const SimReaderSlot* pReader = nullptr;
        if (wcscmp(pszReader, kPnpNotification) == 0)
        {
            // Only the reader count matters here, so a caller that knows no readers waits for the first one.
            kind = StatusEntry::PnpNotification;
            // The count goes into the upper 16 bits: two readers give 0x00020000.
            dwActual = SimReaderCount(pWorld) << 16;
        }
        else if ((pReader = SimFindReader(pWorld, pszReader)) != nullptr)
        {
            kind = StatusEntry::Reader;
            dwActual = SimReaderStateWord(pReader);
        }
        bool bChanged = false;
        // StatusEntryEventState derives the event state from the caller's dwCurrentState, the kind
        // and the actual state, and reports through bChanged whether they differ.
        entry.dwEventState = WinSCardAnswers::StatusEntryEventState(entry.dwCurrentState, kind, dwActual, &bChanged);
        // Cleared first, so an entry without a readable card never keeps an ATR from an earlier
        // pass.
        entry.cbAtr = 0;
        // A mute card reports no ATR, and entries flagged SCARD_STATE_IGNORE get none either.
        if (pReader && pReader->bCardPresent && !pReader->bMute && !(entry.dwCurrentState & SCARD_STATE_IGNORE))
        {
            entry.cbAtr = pReader->cbAtr;
            CopyMemory(entry.rgbAtr, pReader->rgbAtr, pReader->cbAtr);
        }
        // Every entry is evaluated even after a change is found, so each gets a fresh state.
        bAnyChanged = bAnyChanged || bChanged;
    }
    return bAnyChanged;
}

// Ties a status wait to its context while the wait runs. The constructor adds a new manual-reset
// event to the context's list so SCardCancel or SCardReleaseContext can set it; the destructor
// removes and closes it. It owns the event handle, so copying is deleted.
class CWaitRegistration
{
public:
    explicit CWaitRegistration(SCARDCONTEXT hContext) : m_hContext(hContext)
    {
        // When event creation fails or the context is gone, nothing is registered. GetStatusChange
        // tells the two cases apart by whether Event() is null.
        m_hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CSimLocalLock local(g_lock);
        auto it = g_contexts.find(hContext);
        if (it == g_contexts.end() || !m_hEvent)
            return;
        it->second.waitEvents.push_back(m_hEvent);
        // The epoch is read under the same lock as the registration, so a service stop after this
        // point ends the wait.
        m_dwEpoch = it->second.dwEpoch;
        m_bRegistered = true;
    }
    ~CWaitRegistration()
    {
        {
            // Runs whether or not registration succeeded: removing an event that is not listed
            // changes nothing, and a released context is simply not found.
            CSimLocalLock local(g_lock);
            auto it = g_contexts.find(m_hContext);
            if (it != g_contexts.end())
            {
                auto& events = it->second.waitEvents;
                events.erase(std::remove(events.begin(), events.end(), m_hEvent), events.end());
            }
        }
        if (m_hEvent)
            CloseHandle(m_hEvent);
    }
    CWaitRegistration(const CWaitRegistration&) = delete;
    CWaitRegistration& operator=(const CWaitRegistration&) = delete;
    HANDLE Event() const { return m_hEvent; }
    bool IsRegistered() const { return m_bRegistered; }
    DWORD Epoch() const { return m_dwEpoch; }

private:
    SCARDCONTEXT m_hContext;
    HANDLE m_hEvent = nullptr;
    DWORD m_dwEpoch = 0;
    bool m_bRegistered = false;
};

// Checks come in order: the context, then the array, then every reader name, and no wait starts
// before all names are converted. With cStates 0 it returns success right after the context check.
template <typename TState>
LONG GetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, TState* rgStates, DWORD cStates)
{
    LONG lResult = CheckContext(hContext, false);
    if (lResult != SCARD_S_SUCCESS)
        return lResult;
    if (cStates > 0 && !rgStates)
        return SCARD_E_INVALID_PARAMETER;
    std::vector<std::wstring> names(cStates);
    for (DWORD i = 0; i < cStates; i++)
    {
        if (!rgStates[i].szReader)
            return SCARD_E_INVALID_VALUE;
        names[i] = WorldText(rgStates[i].szReader);
    }
    if (cStates == 0)
        return SCARD_S_SUCCESS;

    CWaitRegistration registration(hContext);
    if (!registration.IsRegistered())
        return registration.Event() ? SCARD_E_INVALID_HANDLE : SCARD_E_NO_MEMORY;
    const DWORD dwEpoch = registration.Epoch();

    SimWorldState* pWorld = SimWorld();
    const ULONGLONG ullStart = GetTickCount64();
    // A timeout of 0 means a single evaluation: a change gives success, none gives
    // SCARD_E_TIMEOUT.
    bool bTimedOut = dwTimeout == 0;
    for (;;)
    {
        HANDLE hWake = nullptr;
        {
            CSimWorldLock lock;
            // A stop, or a stop and restart since the wait registered, ends the wait.
            if (!pWorld->bServiceRunning || pWorld->dwServiceEpoch != dwEpoch)
                return SCARD_E_SERVICE_STOPPED;
            if (EvaluateStates(pWorld, names, rgStates, cStates))
                return SCARD_S_SUCCESS;
            if (bTimedOut)
                return SCARD_E_TIMEOUT;
            hWake = SimOpenWakeEvent(pWorld);
        }

        // The wake event was obtained while the world lock was held. A null one makes the wait
        // below poll instead.
        DWORD dwWaitMs = INFINITE;
        if (dwTimeout != INFINITE)
        {
            const ULONGLONG ullElapsed = GetTickCount64() - ullStart;
            // Remaining time: with dwTimeout 500 and 120 ms gone the wait is 380 ms, and 0 once
            // the time is used up.
            dwWaitMs = ullElapsed >= dwTimeout ? 0 : static_cast<DWORD>(dwTimeout - ullElapsed);
        }
        HANDLE rgWait[2] = {registration.Event(), hWake};
        // The cancel event is index 0, and WaitForMultipleObjects reports the lowest signalled
        // index, so a cancel wins over a world change. Without a wake event, the loop polls in
        // steps of at most 10 ms.
        DWORD dwWait = hWake ? WaitForMultipleObjects(2, rgWait, FALSE, dwWaitMs)
                             : WaitForSingleObject(registration.Event(), std::min<DWORD>(dwWaitMs, 10));
        if (hWake)
            CloseHandle(hWake);
        if (dwWait == WAIT_OBJECT_0)
            return SCARD_E_CANCELLED;
        // A timeout only sets the flag. The next pass evaluates once more before returning
        // SCARD_E_TIMEOUT, so a change right at the deadline is still reported; a world wake just
        // loops back to evaluate.
        if (dwWait == WAIT_TIMEOUT && dwTimeout != INFINITE && GetTickCount64() - ullStart >= dwTimeout)
            bTimedOut = true;
    }
}

// Parameter checks follow the context check. SCARD_SHARE_DIRECT is refused as unsupported. The
// protocol is T1 whenever the caller allows it, else T0 (T0|T1 gives T1), and RAW alone gives
// SCARD_E_PROTO_MISMATCH.
LONG ConnectCore(SCARDCONTEXT hContext, const std::wstring& reader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                 LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    LONG lResult = CheckContext(hContext, false);
    if (lResult != SCARD_S_SUCCESS)
        return lResult;
    if (!phCard)
        return SCARD_E_INVALID_PARAMETER;
    if (dwShareMode == SCARD_SHARE_DIRECT)
        return SCARD_E_UNSUPPORTED_FEATURE;
    if (dwShareMode != SCARD_SHARE_SHARED && dwShareMode != SCARD_SHARE_EXCLUSIVE)
        return SCARD_E_INVALID_VALUE;
    if ((dwPreferredProtocols & (SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)) == 0)
        return SCARD_E_PROTO_MISMATCH;

    CSimCard card;
    card.hContext = hContext;
    card.bExclusive = dwShareMode == SCARD_SHARE_EXCLUSIVE;
    card.dwProtocol = (dwPreferredProtocols & SCARD_PROTOCOL_T1) ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
    {
        SimWorldState* pWorld = SimWorld();
        CSimWorldLock lock;
        SimReaderSlot* pReader = SimFindReader(pWorld, reader.c_str());
        // SimCheckCard judges the slot, a null one included, and returns the error when no card
        // can be connected to.
        lResult = SimCheckCard(pReader);
        if (lResult != SCARD_S_SUCCESS)
            return lResult;
        // A reader another application holds (card touch), or one with an exclusive connection,
        // refuses everyone. An exclusive request is also refused while any shared connection
        // exists.
        if (pReader->bHeldElsewhere || pReader->bExclusiveConnection ||
            (card.bExclusive && pReader->cSharedConnections > 0))
            return SCARD_E_SHARING_VIOLATION;
        if (card.bExclusive)
            pReader->bExclusiveConnection = TRUE;
        else
            pReader->cSharedConnections++;
        card.dwReaderId = pReader->dwReaderId;
        card.dwCardSerial = pReader->dwCardSerial;
        // The counts live in the shared world, so other processes see this connection.
        SimWorldChanged(pWorld);
    }

    // The handle is made only after the world lock is let go; the world already counts the
    // connection.
    CSimLocalLock local(g_lock);
    SCARDHANDLE hCard = NewHandleValue(0xEA000000);
    g_cards[hCard] = card;
    *phCard = hCard;
    if (pdwActiveProtocol)  // optional on Windows
        *pdwActiveProtocol = card.dwProtocol;
    return SCARD_S_SUCCESS;
}

template <typename T>
LONG Connect(SCARDCONTEXT hContext, const T* szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
             LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    // A null reader name fails before the context is checked.
    if (!szReader)
        return SCARD_E_INVALID_PARAMETER;
    return ConnectCore(hContext, WorldText(szReader), dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

// Gives the card's connection back to the world (nothing to give when the card has gone meanwhile).
void ReleaseConnection(const CSimCard& card)
{
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return;
    CSimWorldLock lock;
    SimReaderSlot* pReader = SimFindReaderById(pWorld, card.dwReaderId);
    // An unplugged reader, a pulled card or a different card (another serial) means the counts are
    // not this handle's, so nothing is undone.
    if (!pReader || !pReader->bCardPresent || pReader->dwCardSerial != card.dwCardSerial)
        return;
    if (card.bExclusive)
        pReader->bExclusiveConnection = FALSE;
    else if (pReader->cSharedConnections > 0)
        pReader->cSharedConnections--;
    SimWorldChanged(pWorld);
}

LONG StatusCore(SCARDHANDLE hCard, std::wstring* pReader, DWORD* pdwState, DWORD* pdwProtocol,
                std::vector<BYTE>* pAtr)
{
    CSimCard card;
    // The record is copied out, so the work below does not need g_lock.
    if (!SimCopyEntry(g_lock, g_cards, hCard, &card))
        return SCARD_E_INVALID_HANDLE;
    LONG lResult = CheckContext(card.hContext, false);
    if (lResult != SCARD_S_SUCCESS)
        return lResult;

    SimWorldState* pWorld = SimWorld();
    CSimWorldLock lock;
    const SimReaderSlot* pSlot = SimFindReaderById(pWorld, card.dwReaderId);
    // An unplugged reader gives SCARD_E_READER_UNAVAILABLE; a pulled or replaced card gives
    // SCARD_W_REMOVED_CARD.
    if (!pSlot)
        return SCARD_E_READER_UNAVAILABLE;
    // With the card present, the state is always SCARD_SPECIFIC and the protocol is the one chosen
    // at connect.
    if (!pSlot->bCardPresent || pSlot->dwCardSerial != card.dwCardSerial)
        return SCARD_W_REMOVED_CARD;
    *pReader = pSlot->szName;
    *pdwState = SCARD_SPECIFIC;
    *pdwProtocol = card.dwProtocol;
    pAtr->assign(pSlot->rgbAtr, pSlot->rgbAtr + pSlot->cbAtr);
    return SCARD_S_SUCCESS;
}

template <typename T>
LONG Status(SCARDHANDLE hCard, T* mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState, LPDWORD pdwProtocol,
            LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    std::wstring reader;
    DWORD dwState = 0;
    DWORD dwProtocol = 0;
    std::vector<BYTE> atr;
    LONG lResult = StatusCore(hCard, &reader, &dwState, &dwProtocol, &atr);
    if (lResult != SCARD_S_SUCCESS)
        return lResult;
    std::basic_string<T> callerReader;
    CallerText(reader, &callerReader);
    // The reader name as a multi-string: its text, then two NULs, so "A" gives A\0\0.
    std::vector<T> names(callerReader.begin(), callerReader.end());
    names.push_back(T(0));
    names.push_back(T(0));
    return ReturnStatus(names, dwState, dwProtocol, atr, mszReaderNames, pcchReaderLen, pdwState, pdwProtocol, pbAtr,
                        pcbAtrLen);
}
}  // namespace

extern "C" {

DWORD WINAPI SimWinSCardMarker(void)
{
    // Extra export that returns a fixed value; nothing in this file reads it.
    return 0x53434431;
}

LONG WINAPI SCardEstablishContext(DWORD dwScope, LPCVOID /*pvReserved1*/, LPCVOID /*pvReserved2*/, LPSCARDCONTEXT phContext)
{
    // Every entry point first passes its exported name to SimEnterFunction. A nonzero value, as
    // set up with simctl fail, is returned unchanged before any other check.
    if (LONG lFault = SimEnterFunction("SCardEstablishContext"))
        return lFault;
    if (!phContext)
        return SCARD_E_INVALID_PARAMETER;
    // Only the user and system scopes are accepted.
    if (dwScope != SCARD_SCOPE_USER && dwScope != SCARD_SCOPE_SYSTEM)
        return SCARD_E_INVALID_VALUE;
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return SCARD_E_NO_SERVICE;
    DWORD dwEpoch = 0;
    {
        CSimWorldLock lock;
        if (!pWorld->bServiceRunning)
            return SCARD_E_NO_SERVICE;
        // The context remembers the epoch of the service it was made under.
        dwEpoch = pWorld->dwServiceEpoch;
    }
    CSimLocalLock local(g_lock);
    SCARDCONTEXT hContext = NewHandleValue(0xCA000000);
    g_contexts[hContext].dwEpoch = dwEpoch;
    *phContext = hContext;
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardReleaseContext(SCARDCONTEXT hContext)
{
    if (LONG lFault = SimEnterFunction("SCardReleaseContext"))
        return lFault;
    // A null context gives ERROR_INVALID_HANDLE, not an SCARD code.
    if (hContext == 0)
        return ERROR_INVALID_HANDLE;
    std::vector<CSimCard> cards;
    {
        CSimLocalLock local(g_lock);
        // Waits still running on this context end as cancelled; they look the context up no more.
        if (!CancelWaits(hContext))
            return SCARD_E_INVALID_HANDLE;
        g_contexts.erase(hContext);
        // The context's card handles go with it, each copied out before removal.
        for (auto card = g_cards.begin(); card != g_cards.end();)
        {
            if (card->second.hContext == hContext)
            {
                cards.push_back(card->second);
                card = g_cards.erase(card);
            }
            else
            {
                ++card;
            }
        }
    }
    // Connections are given back after g_lock is let go, because ReleaseConnection takes the world
    // lock.
    for (const CSimCard& card : cards)
        ReleaseConnection(card);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardIsValidContext(SCARDCONTEXT hContext)
{
    if (LONG lFault = SimEnterFunction("SCardIsValidContext"))
        return lFault;
    // A null context is not allowed here. An unknown one is reported as ERROR_INVALID_HANDLE,
    // while a stopped or restarted service keeps its SCARD code.
    LONG lResult = CheckContext(hContext, false);
    if (lResult == SCARD_E_INVALID_HANDLE)
        return ERROR_INVALID_HANDLE;
    return lResult;
}

// The groups argument is ignored, so every reader is listed.
LONG WINAPI SCardListReadersW(SCARDCONTEXT hContext, LPCWSTR /*mszGroups*/, LPWSTR mszReaders, LPDWORD pcchReaders)
{
    if (LONG lFault = SimEnterFunction("SCardListReadersW"))
        return lFault;
    return ListReaders(hContext, mszReaders, pcchReaders);
}

LONG WINAPI SCardListReadersA(SCARDCONTEXT hContext, LPCSTR /*mszGroups*/, LPSTR mszReaders, LPDWORD pcchReaders)
{
    if (LONG lFault = SimEnterFunction("SCardListReadersA"))
        return lFault;
    return ListReaders(hContext, mszReaders, pcchReaders);
}

LONG WINAPI SCardGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEW rgReaderStates,
                                  DWORD cReaders)
{
    if (LONG lFault = SimEnterFunction("SCardGetStatusChangeW"))
        return lFault;
    return GetStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}

LONG WINAPI SCardGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEA rgReaderStates,
                                  DWORD cReaders)
{
    if (LONG lFault = SimEnterFunction("SCardGetStatusChangeA"))
        return lFault;
    return GetStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}

LONG WINAPI SCardCancel(SCARDCONTEXT hContext)
{
    if (LONG lFault = SimEnterFunction("SCardCancel"))
        return lFault;
    if (hContext == 0)
        return ERROR_INVALID_HANDLE;
    CSimLocalLock local(g_lock);
    // Cancelling a context that has no wait under way still succeeds.
    return CancelWaits(hContext) ? SCARD_S_SUCCESS : SCARD_E_INVALID_HANDLE;
}

LONG WINAPI SCardFreeMemory(SCARDCONTEXT /*hContext*/, LPCVOID pvMem)
{
    if (LONG lFault = SimEnterFunction("SCardFreeMemory"))
        return lFault;
    // The block goes back to the process heap, so only blocks from that heap may be passed;
    // hContext is not used.
    if (pvMem)
        HeapFree(GetProcessHeap(), 0, const_cast<LPVOID>(pvMem));
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                          LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    if (LONG lFault = SimEnterFunction("SCardConnectW"))
        return lFault;
    return Connect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

LONG WINAPI SCardConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                          LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    if (LONG lFault = SimEnterFunction("SCardConnectA"))
        return lFault;
    return Connect(hContext, szReader, dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

LONG WINAPI SCardDisconnect(SCARDHANDLE hCard, DWORD dwDisposition)
{
    if (LONG lFault = SimEnterFunction("SCardDisconnect"))
        return lFault;
    if (hCard == 0)
        return ERROR_INVALID_HANDLE;
    // Dispositions up to SCARD_EJECT_CARD are accepted but otherwise not acted on.
    if (dwDisposition > SCARD_EJECT_CARD)
        return SCARD_E_INVALID_VALUE;
    CSimCard card;
    // An unknown handle releases nothing.
    if (!SimCopyEntry(g_lock, g_cards, hCard, &card, true))
        return SCARD_E_INVALID_HANDLE;
    ReleaseConnection(card);
    return SCARD_S_SUCCESS;
}

LONG WINAPI SCardStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                         LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    if (LONG lFault = SimEnterFunction("SCardStatusW"))
        return lFault;
    return Status(hCard, mszReaderNames, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

LONG WINAPI SCardStatusA(SCARDHANDLE hCard, LPSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                         LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    if (LONG lFault = SimEnterFunction("SCardStatusA"))
        return lFault;
    return Status(hCard, mszReaderNames, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

}  // extern "C"
