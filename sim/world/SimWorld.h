#pragma once
// The simulated smart-card world as every process of one Wine prefix sees it: a file-backed
// mapping under the Windows folder, a named mutex around every access, and a wake scheme for
// status waits. Only the stand-in DLLs and the control library include this header.
#include <windows.h>

constexpr DWORD SIM_MAX_READERS = 16;
constexpr DWORD SIM_MAX_NAME = 256;  // UTF-16 code units, terminator included
constexpr DWORD SIM_MAX_KEYS = 64;
constexpr DWORD SIM_MAX_CERT = 8192;
constexpr DWORD SIM_MAX_ATR = 36;
constexpr DWORD SIM_MAX_FAULTS = 16;
constexpr DWORD SIM_MAX_FUNCTION = 48;

struct SimKeySlot
{
    WCHAR szName[SIM_MAX_NAME];
    DWORD dwLegacyKeySpec;
    DWORD bHasCertificate;
    DWORD cbCertificate;
    BYTE rgbCertificate[SIM_MAX_CERT];
};

struct SimReaderSlot
{
    DWORD bUsed;
    DWORD dwReaderId;        // unique per "reader add", so a re-added reader is a new reader
    WCHAR szName[SIM_MAX_NAME];
    DWORD dwEventCount;      // insertions plus removals
    DWORD bCardPresent;
    DWORD dwCardSerial;      // unique per insertion; handles remember it to notice a pulled card
    DWORD bMute;
    DWORD bHeldElsewhere;    // "card touch": another application holds the card exclusively
    DWORD bPinToRead;        // the card shows its certificates only after its PIN (a prompt)
    DWORD cSharedConnections;
    DWORD bExclusiveConnection;
    DWORD cbAtr;
    BYTE rgbAtr[SIM_MAX_ATR];
    DWORD cKeys;
    SimKeySlot keys[SIM_MAX_KEYS];
};

enum SimFaultKind : DWORD
{
    SimFaultNone = 0,
    SimFaultFail = 1,
    SimFaultDelay = 2,
    SimFaultHold = 3,
};

struct SimFaultSlot
{
    DWORD dwKind;
    char szFunction[SIM_MAX_FUNCTION];
    DWORD dwCallsLeft;  // fail: the call that brings this to 0 fails
    LONG lCode;
    DWORD dwDelayMs;
    DWORD cDelayedCalls;  // delay: calls that have begun their delay so far
    DWORD bHolding;       // hold: the call is held now, until bReleased
    DWORD bReleased;
};

struct SimWorldState
{
    DWORD dwMagic;
    DWORD cbSize;
    ULONGLONG ullVersion;   // bumped on every change; never goes back, not even on reset
    DWORD bServiceRunning;
    DWORD dwServiceEpoch;   // bumped on every stop; contexts of an older epoch are dead
    DWORD dwNextId;         // source of reader ids and card serials
    // 0: the service stops when the last reader leaves and starts when one is plugged in, as on
    // Windows 8 and later; 1: it runs on without readers (and only "service stop|start" moves it).
    DWORD bServiceKeptWithoutReaders;
    DWORD bStoppedForNoReaders;  // the last stop came from the last reader leaving
    // Provider calls that could have shown the user a prompt: made without NCRYPT_SILENT_FLAG.
    DWORD cCallsThatCouldPrompt;
    SimReaderSlot readers[SIM_MAX_READERS];
    SimFaultSlot faults[SIM_MAX_FAULTS];
};

// The process's view of the world; null when the backing file or the named objects cannot be had.
SimWorldState* SimWorld();

// Holds the world's named mutex for a scope. A mutex abandoned by a dead process is taken over.
// Lock order: a stand-in never holds its in-process lock (CSimLocalLock) while it takes this mutex,
// nor takes that lock while it holds this one: the two are never nested, so a thread waiting for the
// world never holds up another thread's handle lookup, and the reverse. Both constructors check it.
// Held only for reads and edits of the shared state, never across a wait or a delay.
class CSimWorldLock
{
public:
    CSimWorldLock();
    ~CSimWorldLock();
    CSimWorldLock(const CSimWorldLock&) = delete;
    CSimWorldLock& operator=(const CSimWorldLock&) = delete;
    bool IsHeld() const { return m_bHeld; }

private:
    bool m_bHeld = false;
};

// Holds a stand-in's in-process lock (the one over its own handle tables) for a scope; never
// nested with CSimWorldLock (see there).
class CSimLocalLock
{
public:
    explicit CSimLocalLock(SRWLOCK& lock);
    ~CSimLocalLock();
    CSimLocalLock(const CSimLocalLock&) = delete;
    CSimLocalLock& operator=(const CSimLocalLock&) = delete;

private:
    SRWLOCK& m_lock;
};

// A copy of the entry of a handle in a stand-in's handle table (a std::map), taken under that
// stand-in's lock; false when the handle is not in the table. bRemove takes the entry out as well.
template <typename TTable>
bool SimCopyEntry(SRWLOCK& lock, TTable& table, const typename TTable::key_type& handle,
                  typename TTable::mapped_type* pEntry, bool bRemove = false)
{
    CSimLocalLock local(lock);
    auto it = table.find(handle);
    if (it == table.end())
        return false;
    *pEntry = it->second;
    if (bRemove)
        table.erase(it);
    return true;
}

// Under the lock: records a change and wakes every status wait of every process.
void SimWorldChanged(SimWorldState* pWorld);

// Under the lock: the named event that the next change will set. The caller owns the handle.
// Waiters open it before releasing the lock, so no change between two looks is missed.
HANDLE SimOpenWakeEvent(SimWorldState* pWorld);

// Under the lock: empty world (service running, no readers, no faults); the version keeps counting.
void SimWorldClear(SimWorldState* pWorld);

// Under the lock: the reader slot with exactly this name (case-sensitive), or null.
SimReaderSlot* SimFindReader(SimWorldState* pWorld, const WCHAR* pszName);
// Under the lock: the reader slot with this id, or null once that reader is gone.
SimReaderSlot* SimFindReaderById(SimWorldState* pWorld, DWORD dwReaderId);
// Under the lock: number of readers.
DWORD SimReaderCount(const SimWorldState* pWorld);
// Under the lock: the WinSCard state word of a reader (event count in the upper 16 bits).
DWORD SimReaderStateWord(const SimReaderSlot* pReader);
// Under the lock: whether a connection or a key can reach the reader's card; SCARD_S_SUCCESS when it
// can, otherwise the PC/SC error (no such reader, no card, a mute card) that both stand-ins return.
LONG SimCheckCard(const SimReaderSlot* pReader);

// Under the lock: stops the service (contexts of the running epoch die) or starts it.
void SimSetServiceRunning(SimWorldState* pWorld, bool bRunning);

// Entry hook of every exported function: applies a delay, holds a call that a test holds until it
// is released, then returns the injected failure code for this call, or 0 to go on.
LONG SimEnterFunction(const char* pszFunction);

// Names of the exported functions that faults may target.
bool SimIsKnownFunction(const char* pszFunction);
// The ith of those names, or null past the last.
const char* SimKnownFunction(DWORD i);
