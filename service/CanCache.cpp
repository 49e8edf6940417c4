#include "CanCache.h"

#include "DebugLog.h"
#include "Globals.h"
#include "Locks.h"
#include "ScardContext.h"
#include "SecureWipe.h"
#include "TextConv.h"
#include "Threads.h"

#include <cstring>
#include <memory>
#include <vector>

namespace
{
// How long one status wait of a watcher lasts, so that it sees the stop flag soon enough.
const DWORD kWatchWaitMs = 500;

// The cache lock; see CanCache.h. Never deleted: when WM_CLOSE ends the message loop, connection
// threads and watchers may still hold it or wait on it.
CCriticalSection g_csCanCache(CCriticalSection::kNeverDeleted);
std::vector<CanCacheEntry> g_canCache GUARDED_BY(g_csCanCache);
// The prompted reader's name (the prompt's own string), or null between prompts.
const char* g_pszPromptReader GUARDED_BY(g_csCanCache) = nullptr;

// Copies up to kMaxCachedCanLength characters and a NUL.
void CopyCan(char (&can)[Protocol::kMaxCachedCanLength + 1], const char* pszSource)
{
    size_t i = 0;
    for (; i < sizeof(can) - 1 && pszSource[i] != '\0'; ++i)
        can[i] = pszSource[i];
    can[i] = '\0';
}

bool NameMatches(const CanCacheEntry& entry, const char* pszReader)
{
    const size_t cchEntry = strlen(entry.readerName.c_str());
    return cchEntry == strlen(pszReader) && memcmp(entry.readerName.c_str(), pszReader, cchEntry) == 0;
}

// Index of the first entry for the reader, or -1.
ptrdiff_t FindEntry(const char* pszReader) REQUIRES(g_csCanCache)
{
    for (size_t i = 0; i < g_canCache.size(); ++i)
    {
        if (NameMatches(g_canCache[i], pszReader))
            return static_cast<ptrdiff_t>(i);
    }
    return -1;
}

// True when the reader had an entry.
bool RemoveEntry(const char* pszReader) EXCLUDES(g_csCanCache)
{
    CLockGuard lock(g_csCanCache);
    const ptrdiff_t i = FindEntry(pszReader);
    if (i < 0)
        return false;
    SecureWipe(g_canCache[i].can, sizeof(g_canCache[i].can));
    g_canCache.erase(g_canCache.begin() + i);
    return true;
}

// Why a watcher stopped following its reader.
enum class WatchEnd
{
    CardGone,
    CardReplaced,
    NoCard,     // no card (or a mute one) when the watch began
    UnknownReader,
    PcscError,
    Stopping,
};

struct CWatchResult
{
    WatchEnd end;
    LONG rc;  // PcscError: the failed call's result
};

void LogDropped(const char* pszReader, const CWatchResult& result)
{
    const std::wstring reader = AnsiToWide(pszReader);
    switch (result.end)
    {
    case WatchEnd::CardGone:
        DebugLogF(L"cache entry for reader \"%ls\" dropped: the card left", reader.c_str());
        break;
    case WatchEnd::CardReplaced:
        DebugLogF(L"cache entry for reader \"%ls\" dropped: the card was swapped", reader.c_str());
        break;
    case WatchEnd::NoCard:
        DebugLogF(L"cache entry for reader \"%ls\" dropped: no card, or a mute one, in the reader", reader.c_str());
        break;
    case WatchEnd::UnknownReader:
        DebugLogF(L"cache entry for reader \"%ls\" dropped: PC/SC knows no such reader", reader.c_str());
        break;
    case WatchEnd::PcscError:
        if (result.rc == static_cast<LONG>(SCARD_E_SERVICE_STOPPED))
            DebugLogF(L"cache entry for reader \"%ls\" dropped: the smart-card service stopped (Windows stops it "
                      L"when the last reader is unplugged)", reader.c_str());
        else if (result.rc == static_cast<LONG>(SCARD_E_NO_SERVICE))
            DebugLogF(L"cache entry for reader \"%ls\" dropped: the smart-card service is not running (Windows "
                      L"runs it only while a reader is plugged in)", reader.c_str());
        else
            DebugLogF(L"cache entry for reader \"%ls\" dropped: PC/SC error 0x%08lX", reader.c_str(),
                      static_cast<unsigned long>(result.rc));
        break;
    case WatchEnd::Stopping:
        DebugLogF(L"cache entry for reader \"%ls\" dropped: the service is stopping", reader.c_str());
        break;
    }
}

// The count of card insertions and removals that PC/SC keeps in the upper 16 bits of a reader's state.
DWORD CardEventCount(DWORD dwState)
{
    return dwState >> 16;
}

// Follows the reader until the card is gone or replaced, PC/SC fails or the service stops.
CWatchResult WatchUntilCardGone(const char* pszReader)
{
    CScardContext context;
    LONG rc = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context.Put());
    if (rc != SCARD_S_SUCCESS)
        return {WatchEnd::PcscError, rc};

    SCARD_READERSTATEA state = {};
    state.szReader = pszReader;
    state.dwCurrentState = SCARD_STATE_UNAWARE;
    rc = SCardGetStatusChangeA(context.Get(), 0, &state, 1);
    if (rc != SCARD_S_SUCCESS)
        return {WatchEnd::PcscError, rc};
    if ((state.dwEventState & SCARD_STATE_UNKNOWN) != 0)
        return {WatchEnd::UnknownReader, rc};
    if ((state.dwEventState & SCARD_STATE_PRESENT) == 0 || (state.dwEventState & SCARD_STATE_MUTE) != 0)
        return {WatchEnd::NoCard, rc};

    while (!g_bStopService)
    {
        state.dwCurrentState = state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        rc = SCardGetStatusChangeA(context.Get(), kWatchWaitMs, &state, 1);
        if (rc == SCARD_S_SUCCESS && (state.dwEventState & SCARD_STATE_PRESENT) == 0)
            return {WatchEnd::CardGone, rc};
        // A card present under a new event count is another card (or the same one put back): the CAN
        // was given for the card that has gone.
        if (rc == SCARD_S_SUCCESS && CardEventCount(state.dwEventState) != CardEventCount(state.dwCurrentState))
            return {WatchEnd::CardReplaced, rc};
        if (rc != SCARD_S_SUCCESS && rc != static_cast<LONG>(SCARD_E_TIMEOUT))
            return {WatchEnd::PcscError, rc};
    }
    return {WatchEnd::Stopping, SCARD_S_SUCCESS};
}

DWORD WINAPI CardRemovalWatchProc(LPVOID pvReaderName);

// What a store did, for the log line written after the lock is left.
enum class StoreOutcome
{
    Added,
    Replaced,
    KeptExisting,  // a declined marker for a reader that has an entry already
    NoWatcher,     // not kept: dwError says why the watcher did not start
};

struct CStoreResult
{
    StoreOutcome outcome;
    DWORD dwError;
};

CStoreResult StoreLocked(const char* pszReader, const char* pszCan, bool bKeepExisting) REQUIRES(g_csCanCache)
{
    const ptrdiff_t i = FindEntry(pszReader);
    if (i >= 0)
    {
        if (bKeepExisting)
            return {StoreOutcome::KeptExisting, 0};
        CopyCan(g_canCache[i].can, pszCan);
        return {StoreOutcome::Replaced, 0};
    }

    // The watcher's copy of the name first: an allocation that fails leaves no entry without a watcher.
    const size_t cbName = strlen(pszReader) + 1;
    std::unique_ptr<char[]> name(new char[cbName]);
    memcpy(name.get(), pszReader, cbName);
    {
        CanCacheEntry entry;  // wiped by its destructor
        entry.readerName = pszReader;
        CopyCan(entry.can, pszCan);
        g_canCache.push_back(entry);
    }
    if (StartDetachedThread(CardRemovalWatchProc, name.get()))
    {
        static_cast<void>(name.release());  // the watcher owns it now
        return {StoreOutcome::Added, 0};
    }
    const DWORD dwError = GetLastError();
    SecureWipe(g_canCache.back().can, sizeof(g_canCache.back().can));
    g_canCache.pop_back();
    return {StoreOutcome::NoWatcher, dwError};
}

void LogStore(const char* pszReader, const CStoreResult& result)
{
    const std::wstring reader = AnsiToWide(pszReader);
    switch (result.outcome)
    {
    case StoreOutcome::Added:
        DebugLogF(L"cache entry added for reader \"%ls\"", reader.c_str());
        break;
    case StoreOutcome::Replaced:
        DebugLogF(L"cache entry for reader \"%ls\" replaced", reader.c_str());
        break;
    case StoreOutcome::KeptExisting:
        break;
    case StoreOutcome::NoWatcher:
        DebugLogF(L"cache entry for reader \"%ls\" not kept: no watcher thread (error %lu)", reader.c_str(),
                  result.dwError);
        break;
    }
}

CStoreResult Store(const char* pszReader, const char* pszCan, bool bKeepExisting) EXCLUDES(g_csCanCache)
{
    CStoreResult result;
    {
        CLockGuard lock(g_csCanCache);
        result = StoreLocked(pszReader, pszCan, bKeepExisting);
    }
    if (IsDebugLogOn())
        LogStore(pszReader, result);
    return result;
}

// Thread routine of a reader's watcher; its parameter is a heap copy (new[]) of the reader name, which
// the thread owns.
DWORD WINAPI CardRemovalWatchProc(LPVOID pvReaderName)
{
    char* pszReader = static_cast<char*>(pvReaderName);
    const CWatchResult result = WatchUntilCardGone(pszReader);
    if (RemoveEntry(pszReader) && IsDebugLogOn())
        LogDropped(pszReader, result);
    delete[] pszReader;
    return 0;
}

// Copies the reader's CAN, cut to cchBuffer - 1 characters; false when the reader has no entry.
bool CopyFoundCan(const char* pszReader, char* pszBuffer, size_t cchBuffer) REQUIRES(g_csCanCache)
{
    const ptrdiff_t i = FindEntry(pszReader);
    if (i < 0)
        return false;
    const char* pszCan = g_canCache[i].can;
    size_t n = 0;
    for (; n + 1 < cchBuffer && pszCan[n] != '\0'; ++n)
        pszBuffer[n] = pszCan[n];
    pszBuffer[n] = '\0';
    return true;
}
}  // namespace

CanCacheEntry::CanCacheEntry(const CanCacheEntry& other) : readerName(other.readerName)
{
    memcpy(can, other.can, sizeof(can));
}

CanCacheEntry& CanCacheEntry::operator=(const CanCacheEntry& other)
{
    readerName = other.readerName;
    memcpy(can, other.can, sizeof(can));
    return *this;
}

CanCacheEntry::~CanCacheEntry()
{
    SecureWipe(can, sizeof(can));
}

bool StoreCan(const char* pszReader, const char* pszCan)
{
    return Store(pszReader, pszCan, false).outcome != StoreOutcome::NoWatcher;
}

void StoreDeclinedPrompt(const char* pszReader)
{
    Store(pszReader, "", true);
}

bool FindCan(const char* pszReader, char* pszBuffer, size_t cchBuffer)
{
    CLockGuard lock(g_csCanCache);
    return CopyFoundCan(pszReader, pszBuffer, cchBuffer);
}

bool FindCanUnlessPrompted(const char* pszReader, char* pszBuffer, size_t cchBuffer)
{
    CLockGuard lock(g_csCanCache);
    if (g_pszPromptReader != nullptr && strcmp(g_pszPromptReader, pszReader) == 0)
        return false;
    return CopyFoundCan(pszReader, pszBuffer, cchBuffer);
}

CPromptedReader::CPromptedReader(const char* pszReader)
{
    CLockGuard lock(g_csCanCache);
    g_pszPromptReader = pszReader;
}

CPromptedReader::~CPromptedReader()
{
    CLockGuard lock(g_csCanCache);
    g_pszPromptReader = nullptr;
}

size_t CanCacheSizeForTesting()
{
    CLockGuard lock(g_csCanCache);
    return g_canCache.size();
}

bool IsCardRemovalWatchForTesting(LPTHREAD_START_ROUTINE pfnStart)
{
    return pfnStart == CardRemovalWatchProc;
}
