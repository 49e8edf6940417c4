// winscard.dll for programs under Wine on Linux: the WinSCard calls of Windows, served by
// pcsc-lite's daemon (pcscd), with Windows' behaviour where the two differ:
// - a status wait compares each entry with the caller's state the way Windows does (the event
//   count included), reports a reader it does not know as UNKNOWN|CHANGED|IGNORE instead of failing
//   the whole call, and never ends for an entry that the caller marked IGNORE (which reports
//   IGNORE alone);
// - the null handle is ERROR_INVALID_HANDLE to a release, a cancel and a disconnect, and a connect
//   needs no place for the active protocol;
// - a context survives use from several threads: each status wait runs on a pcsc-lite context of
//   its own, so a wait never holds up, and is never held up by, other calls on the same context;
// - a daemon that goes away mid-wait gives SCARD_E_SERVICE_STOPPED, and the context stays dead;
// - memory that SCARD_AUTOALLOCATE hands out comes from the process heap, for SCardFreeMemory;
// - a card's state, its protocols and a mute card's connect result carry Windows' values;
// - reader names are UTF-16 or ANSI here and UTF-8 there; records are copied field by field.
#include <windows.h>
#include <winscard.h>

#include "PcscBackend.h"
#include "WinSCardAnswers.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace
{
using WinSCardAnswers::ReturnBuffer;
using WinSCardAnswers::ReturnStatus;
using WinSCardAnswers::StatusEntry;

// The longest single wait inside pcsc-lite. A cancel that reaches pcsc-lite before the wait has
// registered with the daemon is lost there; the flag set with it is seen at the end of this slice.
constexpr DWORD kWaitSliceMs = 250;
// pcsc-lite contexts kept for the next status wait of the same context.
constexpr size_t kIdleWaitContexts = 4;

const char kPnpNotification[] = "\\\\?PnP?\\Notification";

static_assert(sizeof(SCARD_READERSTATEW) == 64 || sizeof(void*) != 8, "the Windows x64 record");
static_assert(sizeof(((SCARD_READERSTATEW*)nullptr)->rgbAtr) == PCSC_BACKEND_ATR_BYTES, "ATR room as on Windows");

bool IsServiceGone(LONG lResult)
{
    return lResult == SCARD_E_NO_SERVICE || lResult == SCARD_F_COMM_ERROR || lResult == SCARD_E_SERVICE_STOPPED;
}

// A NUL-terminated name in UTF-8, as pcsc-lite takes names.
std::string WideNameToUtf8(const WCHAR* psz)
{
    const int cb = WideCharToMultiByte(CP_UTF8, 0, psz, -1, nullptr, 0, nullptr, nullptr);
    if (cb <= 0)
        return std::string();
    std::string text(static_cast<size_t>(cb), '\0');
    WideCharToMultiByte(CP_UTF8, 0, psz, -1, &text[0], cb, nullptr, nullptr);
    text.resize(text.size() - 1);
    return text;
}

// cb bytes (-1: up to and with the NUL) in UTF-16, NULs kept in place.
std::vector<WCHAR> MultiByteToWideBlock(UINT uCodePage, const char* psz, int cb)
{
    std::vector<WCHAR> text;
    if (cb == 0)
        return text;
    const int cch = MultiByteToWideChar(uCodePage, 0, psz, cb, nullptr, 0);
    if (cch <= 0)
        return text;
    text.resize(static_cast<size_t>(cch));
    MultiByteToWideChar(uCodePage, 0, psz, cb, text.data(), cch);
    return text;
}

std::string AnsiToUtf8(const char* psz)
{
    std::vector<WCHAR> wide = MultiByteToWideBlock(CP_ACP, psz, -1);
    return wide.empty() ? std::string() : WideNameToUtf8(wide.data());
}

// A UTF-8 multi-string (or a single name with its NUL) in another encoding, NULs kept in place.
std::vector<WCHAR> Utf8ToWideBlock(const std::string& block)
{
    return MultiByteToWideBlock(CP_UTF8, block.data(), static_cast<int>(block.size()));
}

std::vector<char> Utf8ToAnsiBlock(const std::string& block)
{
    std::vector<WCHAR> wide = Utf8ToWideBlock(block);
    std::vector<char> ansi;
    if (wide.empty())
        return ansi;
    const int cb = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (cb <= 0)
        return ansi;
    ansi.resize(static_cast<size_t>(cb));
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), ansi.data(), cb, nullptr, nullptr);
    return ansi;
}

// One status wait under way: the pcsc-lite context it blocks on, and whether a cancel reached it.
struct CWaitTicket
{
    PcscContextHandle hPcsc = 0;
    std::atomic<bool> bCancelled{false};
};

// A Windows context: one pcsc-lite context for the short calls (lists, connections and the cards
// made through it) and one more per status wait in progress.
class CBridgeContext
{
public:
    CBridgeContext(DWORD dwScope, PcscContextHandle hMain) : m_dwScope(dwScope), m_hMain(hMain) {}
    ~CBridgeContext()
    {
        // Only when nothing uses the context any more; the waits have handed back their contexts.
        if (m_hMain)
            PcscReleaseContext(m_hMain);
        for (PcscContextHandle h : m_idle)
            PcscReleaseContext(h);
    }
    CBridgeContext(const CBridgeContext&) = delete;
    CBridgeContext& operator=(const CBridgeContext&) = delete;

    // SCARD_S_SUCCESS while the context may be used; *phMain gets its pcsc-lite context.
    LONG Use(PcscContextHandle* phMain)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_bReleased)
            return SCARD_E_INVALID_HANDLE;
        if (m_bDead)
            return SCARD_E_SERVICE_STOPPED;
        *phMain = m_hMain;
        return SCARD_S_SUCCESS;
    }

    // The Windows form of a pcsc-lite result on this context. The daemon is gone for good from this
    // context's point of view: Windows contexts do not come back after the service restarts.
    LONG Note(LONG lResult)
    {
        if (!IsServiceGone(lResult))
            return lResult;
        std::lock_guard<std::mutex> guard(m_lock);
        m_bDead = true;
        return SCARD_E_SERVICE_STOPPED;
    }

    LONG BeginWait(std::shared_ptr<CWaitTicket>* pTicket)
    {
        auto ticket = std::make_shared<CWaitTicket>();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (m_bReleased)
                return SCARD_E_INVALID_HANDLE;
            if (m_bDead)
                return SCARD_E_SERVICE_STOPPED;
            if (!m_idle.empty())
            {
                ticket->hPcsc = m_idle.back();
                m_idle.pop_back();
            }
        }
        if (!ticket->hPcsc)
        {
            const LONG lResult = PcscEstablishContext(m_dwScope, &ticket->hPcsc);
            if (lResult != SCARD_S_SUCCESS)
                return Note(lResult);
        }
        std::lock_guard<std::mutex> guard(m_lock);
        m_waits.push_back(ticket);
        *pTicket = ticket;
        return SCARD_S_SUCCESS;
    }

    void EndWait(const std::shared_ptr<CWaitTicket>& ticket)
    {
        bool bKeep = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_waits.erase(std::remove(m_waits.begin(), m_waits.end(), ticket), m_waits.end());
            // A context that saw a cancel may still hold a late one in the daemon: not reused.
            bKeep = !m_bReleased && !m_bDead && !ticket->bCancelled && m_idle.size() < kIdleWaitContexts;
            if (bKeep)
                m_idle.push_back(ticket->hPcsc);
        }
        if (!bKeep)
            PcscReleaseContext(ticket->hPcsc);
    }

    // Ends every wait under way; a wait that starts later is not affected.
    void Cancel()
    {
        std::vector<std::shared_ptr<CWaitTicket>> waits;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            waits = m_waits;
        }
        for (const auto& ticket : waits)
        {
            ticket->bCancelled = true;
            PcscCancel(ticket->hPcsc);
        }
    }

    // The waits still running end as cancelled; the connections go with the pcsc-lite context.
    void Release()
    {
        PcscContextHandle hMain = 0;
        std::vector<PcscContextHandle> idle;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            m_bReleased = true;
            hMain = m_hMain;
            m_hMain = 0;
            idle.swap(m_idle);
        }
        Cancel();
        PcscReleaseContext(hMain);
        for (PcscContextHandle h : idle)
            PcscReleaseContext(h);
    }

private:
    const DWORD m_dwScope;
    // Guards every member below. A leaf lock: no other lock is taken while it is held, and it is
    // never held across a pcsc-lite call.
    std::mutex m_lock;
    PcscContextHandle m_hMain;
    std::vector<PcscContextHandle> m_idle;
    std::vector<std::shared_ptr<CWaitTicket>> m_waits;
    bool m_bReleased = false;
    bool m_bDead = false;
};

// The Windows context handles. Never destroyed: at process exit a thread may have been ended
// inside a call, and nothing here is to be released then (pcscd drops a client's contexts when
// its connections close).
struct CHandleTable
{
    // Guards the members below. A leaf lock: held only to look up, add or take out an entry.
    std::mutex lock;
    std::map<SCARDCONTEXT, std::shared_ptr<CBridgeContext>> contexts;
    SCARDCONTEXT hNext = 0x5C000000;
};

CHandleTable& Handles()
{
    static CHandleTable* s_pTable = new CHandleTable;
    return *s_pTable;
}

std::shared_ptr<CBridgeContext> FindContext(SCARDCONTEXT hContext)
{
    CHandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    auto it = table.contexts.find(hContext);
    return it == table.contexts.end() ? nullptr : it->second;
}

// SCARD_S_SUCCESS while the Windows context may be used.
LONG CheckContext(SCARDCONTEXT hContext)
{
    std::shared_ptr<CBridgeContext> context = FindContext(hContext);
    PcscContextHandle hMain = 0;
    return context ? context->Use(&hMain) : SCARD_E_INVALID_HANDLE;
}

// The pcsc-lite context for a short call. A null Windows context is allowed where Windows allows
// it (reader lists): a temporary pcsc-lite context then serves the call.
class CShortCall
{
public:
    CShortCall(SCARDCONTEXT hContext, bool bNullAllowed)
    {
        if (hContext == 0 && bNullAllowed)
        {
            const LONG lResult = PcscEstablishContext(SCARD_SCOPE_USER, &m_hTemporary);
            m_lResult = IsServiceGone(lResult) ? SCARD_E_NO_SERVICE : lResult;
            m_hPcsc = m_hTemporary;
            return;
        }
        m_context = FindContext(hContext);
        m_lResult = m_context ? m_context->Use(&m_hPcsc) : SCARD_E_INVALID_HANDLE;
    }
    ~CShortCall()
    {
        if (m_hTemporary)
            PcscReleaseContext(m_hTemporary);
    }
    CShortCall(const CShortCall&) = delete;
    CShortCall& operator=(const CShortCall&) = delete;

    LONG Result() const { return m_lResult; }
    PcscContextHandle Pcsc() const { return m_hPcsc; }
    LONG Note(LONG lResult) { return m_context ? m_context->Note(lResult) : lResult; }

private:
    std::shared_ptr<CBridgeContext> m_context;
    PcscContextHandle m_hTemporary = 0;
    PcscContextHandle m_hPcsc = 0;
    LONG m_lResult = SCARD_E_INVALID_HANDLE;
};

// The reader names as a UTF-8 multi-string; SCARD_E_NO_READERS_AVAILABLE when there are none.
LONG ListReadersUtf8(SCARDCONTEXT hContext, std::string* pBlock)
{
    CShortCall call(hContext, true);
    if (call.Result() != SCARD_S_SUCCESS)
        return call.Result();
    char* pmsz = nullptr;
    uint32_t cb = 0;
    const LONG lResult = call.Note(PcscListReaders(call.Pcsc(), &pmsz, &cb));
    if (lResult != SCARD_S_SUCCESS)
        return lResult;
    pBlock->assign(pmsz, cb);
    PcscFreeBlock(pmsz);
    return SCARD_S_SUCCESS;
}

// One entry of a status wait as both front ends hand it in: a UTF-8 name and the Windows fields.
struct CStatusEntry
{
    std::string name;
    DWORD dwCurrentState = 0;
    DWORD dwEventState = 0;
    DWORD cbAtr = 0;
    BYTE rgbAtr[PCSC_BACKEND_ATR_BYTES] = {};
};

std::vector<std::string> SplitMultiString(const std::string& block)
{
    std::vector<std::string> names;
    for (size_t i = 0; i < block.size() && block[i] != '\0';)
    {
        const size_t end = block.find('\0', i);
        if (end == std::string::npos)
            break;
        names.push_back(block.substr(i, end - i));
        i = end + 1;
    }
    return names;
}

// Fills every entry's event state and ATR from what the daemon reports now, compares it with what
// the caller knows as Windows does, and says whether any entry ends the wait.
LONG Evaluate(PcscContextHandle hPcsc, std::vector<CStatusEntry>* pEntries, bool* pbAnyChanged,
              std::vector<PcscReaderState>* pBlockOn)
{
    *pbAnyChanged = false;
    pBlockOn->clear();

    char* pmsz = nullptr;
    uint32_t cb = 0;
    LONG lResult = PcscListReaders(hPcsc, &pmsz, &cb);
    if (lResult != SCARD_S_SUCCESS && lResult != SCARD_E_NO_READERS_AVAILABLE)
        return lResult;
    std::vector<std::string> readers;
    if (pmsz)
    {
        readers = SplitMultiString(std::string(pmsz, cb));
        PcscFreeBlock(pmsz);
    }

    // pcsc-lite fails the whole call for a name it does not know: ask only about listed readers.
    std::vector<PcscReaderState> query;
    std::vector<size_t> queried;
    for (size_t i = 0; i < pEntries->size(); i++)
    {
        const std::string& name = (*pEntries)[i].name;
        if (name != kPnpNotification && std::find(readers.begin(), readers.end(), name) != readers.end())
        {
            PcscReaderState state = {};
            state.pszReader = name.c_str();
            state.dwCurrentState = SCARD_STATE_UNAWARE;
            query.push_back(state);
            queried.push_back(i);
        }
    }
    if (!query.empty())
    {
        lResult = PcscGetStatusChange(hPcsc, 0, query.data(), static_cast<uint32_t>(query.size()));
        if (lResult != SCARD_S_SUCCESS)
            return lResult;  // a reader unplugged since the list (SCARD_E_UNKNOWN_READER): the caller looks again
    }

    size_t iQuery = 0;
    for (size_t i = 0; i < pEntries->size(); i++)
    {
        CStatusEntry& entry = (*pEntries)[i];
        StatusEntry kind = StatusEntry::UnknownReader;
        DWORD dwActual = 0;
        const PcscReaderState* pState = nullptr;
        if (entry.name == kPnpNotification)
        {
            // Windows counts the readers in the upper 16 bits; pcsc-lite only notices a change of
            // the list while it waits.
            kind = StatusEntry::PnpNotification;
            dwActual = static_cast<DWORD>(readers.size()) << 16;
        }
        else if (iQuery < queried.size() && queried[iQuery] == i)
        {
            pState = &query[iQuery++];
            kind = StatusEntry::Reader;
            dwActual = pState->dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED | SCARD_STATE_IGNORE);
        }
        bool bChanged = false;
        entry.dwEventState = WinSCardAnswers::StatusEntryEventState(entry.dwCurrentState, kind, dwActual, &bChanged);
        *pbAnyChanged = *pbAnyChanged || bChanged;
        const bool bIgnored = (entry.dwCurrentState & SCARD_STATE_IGNORE) != 0;
        entry.cbAtr = 0;
        memset(entry.rgbAtr, 0, sizeof(entry.rgbAtr));
        if (pState && !bIgnored && (dwActual & SCARD_STATE_PRESENT) && !(dwActual & SCARD_STATE_MUTE))
        {
            entry.cbAtr = std::min<DWORD>(pState->cbAtr, PCSC_BACKEND_ATR_BYTES);
            memcpy(entry.rgbAtr, pState->rgbAtr, entry.cbAtr);
        }

        // What pcsc-lite is to watch until the next look: every listed reader the caller follows,
        // in the state just seen, the event count included, so any event ends pcsc-lite's wait.
        if (kind == StatusEntry::Reader && !bIgnored && !(dwActual & SCARD_STATE_UNKNOWN))
        {
            PcscReaderState watch = {};
            watch.pszReader = entry.name.c_str();
            watch.dwCurrentState = dwActual;
            pBlockOn->push_back(watch);
        }
    }
    // Changes of the reader list end pcsc-lite's wait as well; with nothing else to watch this
    // entry keeps the wait going until the time is up or a cancel comes.
    PcscReaderState pnp = {};
    pnp.pszReader = kPnpNotification;
    pBlockOn->push_back(pnp);
    return SCARD_S_SUCCESS;
}

LONG StatusChangeCore(SCARDCONTEXT hContext, DWORD dwTimeout, std::vector<CStatusEntry>* pEntries)
{
    std::shared_ptr<CBridgeContext> context = FindContext(hContext);
    if (!context)
        return SCARD_E_INVALID_HANDLE;
    std::shared_ptr<CWaitTicket> ticket;
    LONG lResult = context->BeginWait(&ticket);
    if (lResult != SCARD_S_SUCCESS)
        return lResult;

    const ULONGLONG ullStart = GetTickCount64();
    std::vector<PcscReaderState> blockOn;
    for (;;)
    {
        if (ticket->bCancelled)
        {
            lResult = SCARD_E_CANCELLED;
            break;
        }
        bool bAnyChanged = false;
        lResult = Evaluate(ticket->hPcsc, pEntries, &bAnyChanged, &blockOn);
        if (lResult == SCARD_E_UNKNOWN_READER)
            continue;
        if (lResult != SCARD_S_SUCCESS)
            break;
        if (bAnyChanged)
            break;

        DWORD dwSliceMs = kWaitSliceMs;
        if (dwTimeout != INFINITE)
        {
            const ULONGLONG ullElapsed = GetTickCount64() - ullStart;
            if (ullElapsed >= dwTimeout)
            {
                lResult = SCARD_E_TIMEOUT;
                break;
            }
            dwSliceMs = static_cast<DWORD>(std::min<ULONGLONG>(dwTimeout - ullElapsed, kWaitSliceMs));
        }
        if (ticket->bCancelled)
            continue;
        lResult = PcscGetStatusChange(ticket->hPcsc, dwSliceMs, blockOn.data(), static_cast<uint32_t>(blockOn.size()));
        // Whatever pcsc-lite saw, the next look decides by Windows' rules; a cancel counts only
        // when it was meant for this wait (a late one for an earlier wait on this pcsc-lite
        // context is not).
        if (lResult == SCARD_S_SUCCESS || lResult == SCARD_E_TIMEOUT || lResult == SCARD_E_UNKNOWN_READER ||
            lResult == SCARD_E_CANCELLED)
            continue;
        break;
    }
    lResult = context->Note(lResult);
    context->EndWait(ticket);
    return lResult;
}

LONG ConnectCore(SCARDCONTEXT hContext, const std::string& reader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                 LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    if (!phCard)
        return SCARD_E_INVALID_PARAMETER;
    CShortCall call(hContext, false);
    if (call.Result() != SCARD_S_SUCCESS)
        return call.Result();
    PcscCardHandle hCard = 0;
    uint32_t dwActive = 0;
    const LONG lResult = call.Note(PcscConnect(call.Pcsc(), reader.c_str(), dwShareMode, dwPreferredProtocols, &hCard, &dwActive));
    // pcsc-lite names a card that failed its power-up (a mute card) unpowered; Windows says it
    // does not respond.
    if (lResult == SCARD_W_UNPOWERED_CARD)
        return SCARD_W_UNRESPONSIVE_CARD;
    if (lResult != SCARD_S_SUCCESS)
        return lResult;
    // pcsc-lite's card handles are 32-bit numbers of its own; they pass through unchanged.
    *phCard = static_cast<SCARDHANDLE>(hCard);
    if (pdwActiveProtocol)  // optional on Windows
        *pdwActiveProtocol = dwActive;
    return SCARD_S_SUCCESS;
}

struct CCardStatus
{
    std::string reader;  // UTF-8 multi-string: the name, its NUL and the closing NUL
    DWORD dwState = 0;
    DWORD dwProtocol = 0;
    std::vector<BYTE> atr;
};

LONG StatusCore(SCARDHANDLE hCard, CCardStatus* pStatus)
{
    char* pszReader = nullptr;
    uint32_t dwState = 0;
    uint32_t dwProtocol = 0;
    uint8_t rgbAtr[PCSC_BACKEND_ATR_BYTES];
    uint32_t cbAtr = 0;
    const LONG lResult = PcscStatus(hCard, &pszReader, &dwState, &dwProtocol, rgbAtr, &cbAtr);
    if (lResult != SCARD_S_SUCCESS)
        return IsServiceGone(lResult) ? SCARD_E_SERVICE_STOPPED : lResult;
    pStatus->reader.assign(pszReader);
    pStatus->reader.push_back('\0');
    pStatus->reader.push_back('\0');
    PcscFreeBlock(pszReader);
    pStatus->dwState = dwState;
    pStatus->dwProtocol = dwProtocol;
    pStatus->atr.assign(rgbAtr, rgbAtr + cbAtr);
    return SCARD_S_SUCCESS;
}

// A UTF-8 multi-string in the caller's width.
void CallerBlock(const std::string& block, std::vector<WCHAR>* pBlock)
{
    *pBlock = Utf8ToWideBlock(block);
}

void CallerBlock(const std::string& block, std::vector<char>* pBlock)
{
    *pBlock = Utf8ToAnsiBlock(block);
}

// Both widths of SCardListReaders.
template <typename T>
LONG ListReaders(SCARDCONTEXT hContext, T* mszReaders, LPDWORD pcchReaders)
{
    if (!pcchReaders)
        return SCARD_E_INVALID_PARAMETER;
    std::string block;
    const LONG lResult = ListReadersUtf8(hContext, &block);
    if (lResult != SCARD_S_SUCCESS)
        return lResult;
    std::vector<T> names;
    CallerBlock(block, &names);
    return ReturnBuffer(names.data(), static_cast<DWORD>(names.size()), mszReaders, pcchReaders);
}

// Both widths of SCardStatus.
template <typename T>
LONG Status(SCARDHANDLE hCard, T* mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState, LPDWORD pdwProtocol,
            LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    CCardStatus status;
    const LONG lResult = StatusCore(hCard, &status);
    if (lResult != SCARD_S_SUCCESS)
        return lResult;
    std::vector<T> names;
    CallerBlock(status.reader, &names);
    return ReturnStatus(names, status.dwState, status.dwProtocol, status.atr, mszReaderNames, pcchReaderLen, pdwState,
                        pdwProtocol, pbAtr, pcbAtrLen);
}

// A reader name of either width, in the UTF-8 that pcsc-lite speaks.
std::string ReaderNameUtf8(const WCHAR* pszReader)
{
    return WideNameToUtf8(pszReader);
}

std::string ReaderNameUtf8(const char* pszReader)
{
    return AnsiToUtf8(pszReader);
}

// Both widths of SCardGetStatusChange: the entries differ only in the reader name's type.
template <typename TReaderState>
LONG GetStatusChange(SCARDCONTEXT hContext, DWORD dwTimeout, TReaderState* rgReaderStates, DWORD cReaders)
{
    if (cReaders > 0 && !rgReaderStates)
        return SCARD_E_INVALID_PARAMETER;
    std::vector<CStatusEntry> entries(cReaders);
    for (DWORD i = 0; i < cReaders; i++)
    {
        if (!rgReaderStates[i].szReader)
            return SCARD_E_INVALID_VALUE;
        entries[i].name = ReaderNameUtf8(rgReaderStates[i].szReader);
        entries[i].dwCurrentState = rgReaderStates[i].dwCurrentState;
    }
    if (cReaders == 0)
        return CheckContext(hContext);
    const LONG lResult = StatusChangeCore(hContext, dwTimeout, &entries);
    for (DWORD i = 0; i < cReaders; i++)
    {
        rgReaderStates[i].dwEventState = entries[i].dwEventState;
        rgReaderStates[i].cbAtr = entries[i].cbAtr;
        memcpy(rgReaderStates[i].rgbAtr, entries[i].rgbAtr, sizeof(rgReaderStates[i].rgbAtr));
    }
    return lResult;
}

}  // namespace

// Exported through winscard.spec under the WinSCard names; the C names differ so that they never
// stand in for pcsc-lite's functions of the same names.
extern "C" {

extern const SCARD_IO_REQUEST g_bridgeT0Pci = {SCARD_PROTOCOL_T0, sizeof(SCARD_IO_REQUEST)};
extern const SCARD_IO_REQUEST g_bridgeT1Pci = {SCARD_PROTOCOL_T1, sizeof(SCARD_IO_REQUEST)};
extern const SCARD_IO_REQUEST g_bridgeRawPci = {SCARD_PROTOCOL_RAW, sizeof(SCARD_IO_REQUEST)};

// Proves that this DLL, not Wine's own winscard.dll, is the one loaded.
DWORD WINAPI BridgeMarker(void)
{
    return 0x50435343;
}

LONG WINAPI BridgeEstablishContext(DWORD dwScope, LPCVOID /*pvReserved1*/, LPCVOID /*pvReserved2*/,
                                   LPSCARDCONTEXT phContext)
{
    if (!phContext)
        return SCARD_E_INVALID_PARAMETER;
    if (dwScope != SCARD_SCOPE_USER && dwScope != SCARD_SCOPE_SYSTEM)
        return SCARD_E_INVALID_VALUE;
    PcscContextHandle hMain = 0;
    const LONG lResult = PcscEstablishContext(dwScope, &hMain);
    if (lResult != SCARD_S_SUCCESS)
        return IsServiceGone(lResult) ? SCARD_E_NO_SERVICE : lResult;
    auto context = std::make_shared<CBridgeContext>(dwScope, hMain);
    CHandleTable& table = Handles();
    std::lock_guard<std::mutex> guard(table.lock);
    table.hNext += 4;
    table.contexts[table.hNext] = context;
    *phContext = table.hNext;
    return SCARD_S_SUCCESS;
}

LONG WINAPI BridgeReleaseContext(SCARDCONTEXT hContext)
{
    if (hContext == 0)
        return ERROR_INVALID_HANDLE;
    std::shared_ptr<CBridgeContext> context;
    {
        CHandleTable& table = Handles();
        std::lock_guard<std::mutex> guard(table.lock);
        auto it = table.contexts.find(hContext);
        if (it == table.contexts.end())
            return SCARD_E_INVALID_HANDLE;
        context = it->second;
        table.contexts.erase(it);
    }
    context->Release();
    return SCARD_S_SUCCESS;
}

// pcsc-lite answers from its own records and keeps saying yes after its daemon has gone; ask the
// daemon, so that a context from before a restart is seen to be dead.
LONG WINAPI BridgeIsValidContext(SCARDCONTEXT hContext)
{
    std::shared_ptr<CBridgeContext> context = FindContext(hContext);
    if (!context)
        return ERROR_INVALID_HANDLE;
    PcscContextHandle hMain = 0;
    LONG lResult = context->Use(&hMain);
    if (lResult != SCARD_S_SUCCESS)
        return lResult == SCARD_E_INVALID_HANDLE ? ERROR_INVALID_HANDLE : lResult;
    char* pmsz = nullptr;
    uint32_t cb = 0;
    lResult = context->Note(PcscListReaders(hMain, &pmsz, &cb));
    PcscFreeBlock(pmsz);
    return lResult == SCARD_E_SERVICE_STOPPED ? lResult : SCARD_S_SUCCESS;
}

LONG WINAPI BridgeListReadersW(SCARDCONTEXT hContext, LPCWSTR /*mszGroups*/, LPWSTR mszReaders, LPDWORD pcchReaders)
{
    return ListReaders(hContext, mszReaders, pcchReaders);
}

LONG WINAPI BridgeListReadersA(SCARDCONTEXT hContext, LPCSTR /*mszGroups*/, LPSTR mszReaders, LPDWORD pcchReaders)
{
    return ListReaders(hContext, mszReaders, pcchReaders);
}

LONG WINAPI BridgeGetStatusChangeW(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEW rgReaderStates,
                                   DWORD cReaders)
{
    return GetStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}

LONG WINAPI BridgeGetStatusChangeA(SCARDCONTEXT hContext, DWORD dwTimeout, LPSCARD_READERSTATEA rgReaderStates,
                                   DWORD cReaders)
{
    return GetStatusChange(hContext, dwTimeout, rgReaderStates, cReaders);
}

// pcsc-lite says yes to a cancel of any handle, even a released one, and a cancel that finds no
// wait there is simply dropped; here it reaches the waits under way and nothing else.
LONG WINAPI BridgeCancel(SCARDCONTEXT hContext)
{
    if (hContext == 0)
        return ERROR_INVALID_HANDLE;
    std::shared_ptr<CBridgeContext> context = FindContext(hContext);
    if (!context)
        return SCARD_E_INVALID_HANDLE;
    context->Cancel();
    return SCARD_S_SUCCESS;
}

LONG WINAPI BridgeFreeMemory(SCARDCONTEXT /*hContext*/, LPCVOID pvMem)
{
    if (pvMem)
        HeapFree(GetProcessHeap(), 0, const_cast<LPVOID>(pvMem));
    return SCARD_S_SUCCESS;
}

LONG WINAPI BridgeConnectW(SCARDCONTEXT hContext, LPCWSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                           LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    if (!szReader)
        return SCARD_E_INVALID_PARAMETER;
    return ConnectCore(hContext, WideNameToUtf8(szReader), dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

LONG WINAPI BridgeConnectA(SCARDCONTEXT hContext, LPCSTR szReader, DWORD dwShareMode, DWORD dwPreferredProtocols,
                           LPSCARDHANDLE phCard, LPDWORD pdwActiveProtocol)
{
    if (!szReader)
        return SCARD_E_INVALID_PARAMETER;
    return ConnectCore(hContext, AnsiToUtf8(szReader), dwShareMode, dwPreferredProtocols, phCard, pdwActiveProtocol);
}

LONG WINAPI BridgeDisconnect(SCARDHANDLE hCard, DWORD dwDisposition)
{
    if (hCard == 0)
        return ERROR_INVALID_HANDLE;
    const LONG lResult = PcscDisconnect(hCard, dwDisposition);
    return IsServiceGone(lResult) ? SCARD_E_SERVICE_STOPPED : lResult;
}

LONG WINAPI BridgeStatusW(SCARDHANDLE hCard, LPWSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                          LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    return Status(hCard, mszReaderNames, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

LONG WINAPI BridgeStatusA(SCARDHANDLE hCard, LPSTR mszReaderNames, LPDWORD pcchReaderLen, LPDWORD pdwState,
                          LPDWORD pdwProtocol, LPBYTE pbAtr, LPDWORD pcbAtrLen)
{
    return Status(hCard, mszReaderNames, pcchReaderLen, pdwState, pdwProtocol, pbAtr, pcbAtrLen);
}

}  // extern "C"
