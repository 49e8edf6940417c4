#include "SimWorld.h"

#include <stdio.h>
#include <string.h>
#include <winscard.h>

namespace
{
constexpr DWORD kMagic = 0x53574431;  // "SWD1"; a file with another magic or size is started afresh
const wchar_t kMutexName[] = L"TavroSimWorld-Lock";
const wchar_t kMappingName[] = L"TavroSimWorld-Map";
const wchar_t kFileName[] = L"\\tavro-simworld.bin";

INIT_ONCE g_initOnce = INIT_ONCE_STATIC_INIT;
HANDLE g_hMutex = nullptr;
SimWorldState* g_pWorld = nullptr;

// What this thread holds, to enforce the lock order declared with CSimWorldLock.
thread_local DWORD t_cWorldHeld = 0;
thread_local DWORD t_cLocalHeld = 0;

// A broken lock order is a bug in the stand-ins: stop at once rather than deadlock some day.
void CheckNotNested(bool bOtherHeld)
{
    if (bOtherHeld)
        RaiseFailFastException(nullptr, nullptr, 0);
}

// The order here is the index that SimKnownFunction hands out.
const char* const kFunctions[] = {
    "SCardEstablishContext", "SCardReleaseContext", "SCardIsValidContext", "SCardListReadersW",
    "SCardListReadersA",     "SCardGetStatusChangeW", "SCardGetStatusChangeA", "SCardCancel",
    "SCardFreeMemory",       "SCardConnectW",       "SCardConnectA",       "SCardDisconnect",
    "SCardStatusW",          "SCardStatusA",        "NCryptOpenStorageProvider", "NCryptEnumKeys",
    "NCryptOpenKey",         "NCryptGetProperty",   "NCryptFreeBuffer",    "NCryptFreeObject",
};

void WakeEventName(ULONGLONG ullVersion, wchar_t* pszName, size_t cchName)
{
    // Version 7 gives "TavroSimWorld-Wake-0000000000000007", 35 characters plus the terminator,
    // well within the callers' 64.
    swprintf(pszName, cchName, L"TavroSimWorld-Wake-%016llX", ullVersion);
}

// Opens (or creates) the backing file and the shared objects once per process. Handles stay
// open for the life of the process: the world is used until the last moment of every caller.
BOOL CALLBACK InitWorld(PINIT_ONCE, PVOID, PVOID*)
{
    HANDLE hMutex = CreateMutexW(nullptr, FALSE, kMutexName);
    if (!hMutex)
        return TRUE;

    DWORD dwWait = WaitForSingleObject(hMutex, INFINITE);
    // WAIT_ABANDONED still means this thread owns the mutex, so a dead owner does not block
    // initialisation.
    if (dwWait != WAIT_OBJECT_0 && dwWait != WAIT_ABANDONED)
    {
        CloseHandle(hMutex);
        return TRUE;
    }

    wchar_t szPath[MAX_PATH + 32];
    UINT cch = GetWindowsDirectoryW(szPath, MAX_PATH);
    SimWorldState* pWorld = nullptr;
    // A result of MAX_PATH or more is the size a longer path would need, so nothing usable was
    // written; the extra 32 characters leave room for kFileName.
    if (cch > 0 && cch < MAX_PATH)
    {
        wcscat_s(szPath, kFileName);
        HANDLE hFile = CreateFileW(szPath, GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
        if (hFile != INVALID_HANDLE_VALUE)
        {
            // The named section lets every process share one object; the file keeps the world
            // after the last process has gone.
            HANDLE hMapping = CreateFileMappingW(hFile, nullptr, PAGE_READWRITE, 0, sizeof(SimWorldState), kMappingName);
            if (hMapping)
            {
                pWorld = static_cast<SimWorldState*>(MapViewOfFile(hMapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(SimWorldState)));
                CloseHandle(hMapping);  // the view keeps the section alive
            }
            CloseHandle(hFile);
        }
    }

    if (pWorld && (pWorld->dwMagic != kMagic || pWorld->cbSize != sizeof(SimWorldState)))
    {
        // With the same magic only the size changed, so the version keeps counting; another magic
        // leaves no meaningful version, so counting restarts at 1.
        ULONGLONG ullVersion = pWorld->dwMagic == kMagic ? pWorld->ullVersion : 0;
        ZeroMemory(pWorld, sizeof(*pWorld));
        pWorld->dwMagic = kMagic;
        pWorld->cbSize = sizeof(SimWorldState);
        pWorld->ullVersion = ullVersion + 1;
        pWorld->bServiceRunning = TRUE;
        pWorld->dwServiceEpoch = 1;
        pWorld->dwNextId = 1;
    }
    ReleaseMutex(hMutex);

    if (!pWorld)
    {
        CloseHandle(hMutex);
        return TRUE;
    }
    g_hMutex = hMutex;
    g_pWorld = pWorld;
    return TRUE;
}
}  // namespace

SimWorldState* SimWorld()
{
    InitOnceExecuteOnce(&g_initOnce, InitWorld, nullptr, nullptr);
    return g_pWorld;
}

CSimWorldLock::CSimWorldLock()
{
    // The world mutex can be taken again by the thread that owns it, so nesting CSimWorldLock is
    // allowed; only the mix with a local lock is stopped.
    CheckNotNested(t_cLocalHeld != 0);
    if (!SimWorld())
        return;
    DWORD dwWait = WaitForSingleObject(g_hMutex, INFINITE);
    // m_bHeld stays false when there is no world or the wait fails; callers must check IsHeld
    // before touching the shared state.
    m_bHeld = dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED;
    if (m_bHeld)
        t_cWorldHeld++;
}

CSimWorldLock::~CSimWorldLock()
{
    if (!m_bHeld)
        return;
    t_cWorldHeld--;
    ReleaseMutex(g_hMutex);
}

CSimLocalLock::CSimLocalLock(SRWLOCK& lock) : m_lock(lock)
{
    CheckNotNested(t_cWorldHeld != 0);
    AcquireSRWLockExclusive(&m_lock);
    t_cLocalHeld++;
}

CSimLocalLock::~CSimLocalLock()
{
    t_cLocalHeld--;
    ReleaseSRWLockExclusive(&m_lock);
}

void SimWorldChanged(SimWorldState* pWorld)
{
    wchar_t szName[64];
    // The name comes from the version before the bump, the same name waiters opened under the
    // lock: at version 7 they hold ...0007, this sets it, and later waiters open ...0008.
    WakeEventName(pWorld->ullVersion, szName, ARRAYSIZE(szName));
    pWorld->ullVersion++;
    // The event exists only while some waiter holds it open; nobody waiting means nothing to set.
    HANDLE hEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, szName);
    if (hEvent)
    {
        SetEvent(hEvent);
        CloseHandle(hEvent);
    }
}

HANDLE SimOpenWakeEvent(SimWorldState* pWorld)
{
    wchar_t szName[64];
    WakeEventName(pWorld->ullVersion, szName, ARRAYSIZE(szName));
    // Manual reset, so one SetEvent wakes every process holding this name and it stays set for a
    // waiter that has not started waiting yet.
    return CreateEventW(nullptr, TRUE, FALSE, szName);
}

void SimWorldClear(SimWorldState* pWorld)
{
    // Magic, version, epoch and id counter are kept; the call below bumps the version and wakes
    // waiters.
    ZeroMemory(pWorld->readers, sizeof(pWorld->readers));
    ZeroMemory(pWorld->faults, sizeof(pWorld->faults));
    pWorld->bServiceKeptWithoutReaders = FALSE;
    pWorld->bStoppedForNoReaders = FALSE;
    pWorld->cCallsThatCouldPrompt = 0;
    SimSetServiceRunning(pWorld, true);
}

void SimSetServiceRunning(SimWorldState* pWorld, bool bRunning)
{
    // Only a running-to-stopped change bumps the epoch, so a second stop does not kill contexts
    // again and a start never does.
    if (!bRunning && pWorld->bServiceRunning)
        pWorld->dwServiceEpoch++;
    pWorld->bServiceRunning = bRunning;
    pWorld->bStoppedForNoReaders = FALSE;
    SimWorldChanged(pWorld);
}

SimReaderSlot* SimFindReader(SimWorldState* pWorld, const WCHAR* pszName)
{
    if (!pszName)
        return nullptr;
    for (SimReaderSlot& reader : pWorld->readers)
    {
        if (reader.bUsed && wcscmp(reader.szName, pszName) == 0)
            return &reader;
    }
    return nullptr;
}

SimReaderSlot* SimFindReaderById(SimWorldState* pWorld, DWORD dwReaderId)
{
    for (SimReaderSlot& reader : pWorld->readers)
    {
        if (reader.bUsed && reader.dwReaderId == dwReaderId)
            return &reader;
    }
    return nullptr;
}

DWORD SimReaderCount(const SimWorldState* pWorld)
{
    DWORD cReaders = 0;
    for (const SimReaderSlot& reader : pWorld->readers)
        cReaders += reader.bUsed ? 1 : 0;
    return cReaders;
}

DWORD SimReaderStateWord(const SimReaderSlot* pReader)
{
    // Only the low 16 bits of the count fit: a count of 0x10003 gives 0x00030000.
    DWORD dwState = (pReader->dwEventCount & 0xFFFF) << 16;
    // Without a card the word is EMPTY and the count alone; mute and connection flags are not
    // reported.
    if (!pReader->bCardPresent)
        return dwState | SCARD_STATE_EMPTY;
    dwState |= SCARD_STATE_PRESENT;
    if (pReader->bMute)
        dwState |= SCARD_STATE_MUTE;
    // An exclusive hold is EXCLUSIVE alone; INUSE means shared use, which may still be joined.
    if (pReader->bHeldElsewhere || pReader->bExclusiveConnection)
        dwState |= SCARD_STATE_EXCLUSIVE;
    else if (pReader->cSharedConnections > 0)
        dwState |= SCARD_STATE_INUSE;
    return dwState;
}

LONG SimCheckCard(const SimReaderSlot* pReader)
{
    // The order of the checks decides which error wins: a mute slot without a card reports
    // SCARD_E_NO_SMARTCARD.
    if (!pReader)
        return SCARD_E_UNKNOWN_READER;
    if (!pReader->bCardPresent)
        return SCARD_E_NO_SMARTCARD;
    if (pReader->bMute)
        return SCARD_W_UNRESPONSIVE_CARD;
    return SCARD_S_SUCCESS;
}

namespace
{
// Holds the calling thread while the hold in fault slot iSlot is not released (or was cleared by a
// reset); it wakes with every change of the world, a release among them.
void WaitForRelease(SimWorldState* pWorld, DWORD iSlot)
{
    for (;;)
    {
        HANDLE hWake = nullptr;
        {
            CSimWorldLock lock;
            if (!lock.IsHeld())
                return;
            SimFaultSlot& fault = pWorld->faults[iSlot];
            // The wait ends when the slot no longer holds: released, zeroed by a reset, or reused
            // for another kind.
            if (fault.dwKind != SimFaultHold || !fault.bHolding || fault.bReleased)
            {
                // A released hold is used up, so its slot is freed; a slot of another kind is left
                // as it is.
                if (fault.dwKind == SimFaultHold)
                    ZeroMemory(&fault, sizeof(fault));
                return;
            }
            hWake = SimOpenWakeEvent(pWorld);
        }
        if (!hWake)
        {
            // Without an event the release is polled every 10 ms.
            Sleep(10);
            continue;
        }
        // The lock is not held here; the timeout bounds each look to one second.
        WaitForSingleObject(hWake, 1000);
        CloseHandle(hWake);
    }
}
}  // namespace

LONG SimEnterFunction(const char* pszFunction)
{
    SimWorldState* pWorld = SimWorld();
    // 0 means go on, so without a world every call runs unhindered.
    if (!pWorld)
        return 0;

    LONG lCode = 0;
    DWORD dwDelayMs = 0;
    // SIM_MAX_FAULTS here means no hold was triggered by this call.
    DWORD iHeldSlot = SIM_MAX_FAULTS;
    {
        CSimWorldLock lock;
        if (!lock.IsHeld())
            return 0;
        for (DWORD i = 0; i < SIM_MAX_FAULTS; i++)
        {
            SimFaultSlot& fault = pWorld->faults[i];
            // Every slot naming this function is applied, in slot order.
            if (fault.dwKind == SimFaultNone || strcmp(fault.szFunction, pszFunction) != 0)
                continue;
            if (fault.dwKind == SimFaultDelay)
            {
                // With several delay slots the last one's delay is used, yet each counts the call.
                dwDelayMs = fault.dwDelayMs;
                ++fault.cDelayedCalls;
                continue;
            }
            if (fault.dwKind == SimFaultHold)
            {
                // A hold set for 2 calls lets the first through and holds the second; once
                // holding, further calls pass, and when two holds trigger together only the later
                // slot is waited on.
                if (!fault.bHolding && fault.dwCallsLeft > 0 && --fault.dwCallsLeft == 0)
                {
                    fault.bHolding = TRUE;
                    iHeldSlot = i;
                    SimWorldChanged(pWorld);  // a test waiting for the hold sees it
                }
                continue;
            }
            // A fail set for 3 calls lets two pass and fails the third with lCode, freeing the
            // slot; a count of 0 never fires. Later fail slots still count down but the first code
            // is kept.
            if (fault.dwCallsLeft > 0 && --fault.dwCallsLeft == 0)
            {
                if (lCode == 0)
                    lCode = fault.lCode;
                ZeroMemory(&fault, sizeof(fault));
            }
        }
    }
    // Delay and hold run after the lock is released, delay first.
    if (dwDelayMs > 0)
        Sleep(dwDelayMs);
    if (iHeldSlot < SIM_MAX_FAULTS)
        WaitForRelease(pWorld, iHeldSlot);
    return lCode;
}

const char* SimKnownFunction(DWORD i)
{
    // Null past the end lets a caller enumerate the names by counting up from 0.
    return i < ARRAYSIZE(kFunctions) ? kFunctions[i] : nullptr;
}

bool SimIsKnownFunction(const char* pszFunction)
{
    for (const char* pszKnown : kFunctions)
    {
        if (strcmp(pszKnown, pszFunction) == 0)
            return true;
    }
    return false;
}
