#include "PaceRequest.h"

#include "CanCache.h"
#include "CanDialog.h"
#include "DebugLog.h"
#include "Locks.h"
#include "TextConv.h"

namespace
{
// The prompts' turns, handed out in order: the next ticket to give and the ticket whose prompt runs.
// g_turnLock guards both; it is held only to read or change them, never across the dialog.
// g_turnPassed is signalled whenever the turn moves on.
CSrwLock g_turnLock;
CONDITION_VARIABLE g_turnPassed = CONDITION_VARIABLE_INIT;
unsigned long long g_ullNextTicket GUARDED_BY(g_turnLock) = 0;
unsigned long long g_ullServing GUARDED_BY(g_turnLock) = 0;

void LogFromCache(unsigned long ulConnection, const char* buffer)
{
    DebugLogF(L"connection %lu: PACE answered from the cache%ls", ulConnection,
              buffer[0] == '\0' ? L" (empty: a declined prompt)" : L"");
}
}  // namespace

CPromptTurn::CTicket::CTicket()
{
    CSrwExclusiveGuard guard(g_turnLock);
    m_ullTicket = g_ullNextTicket++;
    while (m_ullTicket != g_ullServing)
        g_turnLock.SleepOn(g_turnPassed, INFINITE);
}

CPromptTurn::CTicket::~CTicket()
{
    {
        CSrwExclusiveGuard guard(g_turnLock);
        ++g_ullServing;
    }
    WakeAllConditionVariable(&g_turnPassed);
}

bool AnswerPace(const char* pszReader, int canLength, int failureCount, char* buffer, int bufferSize,
                unsigned long ulConnection)
{
    if (FindCanUnlessPrompted(pszReader, buffer, static_cast<size_t>(bufferSize)))
    {
        LogFromCache(ulConnection, buffer);
        return true;
    }
    // Held from the prompt's cache check to the declined marker: one dialog at a time, and a PACE for
    // this reader that comes meanwhile waits for the turn and then finds the marker. A CAN that another
    // client caches during the dialog is kept: the marker is stored only for a reader with no entry.
    CPromptTurn turn(pszReader);
    // An entry stored while this prompt waited for its turn (by a CACHE, or by the prompt before).
    if (FindCan(pszReader, buffer, static_cast<size_t>(bufferSize)))
    {
        LogFromCache(ulConnection, buffer);
        return true;
    }
    if (!PromptForCan(pszReader, canLength, failureCount, buffer, bufferSize))
        return false;
    if (buffer[0] == '\0')
    {
        DebugLogF(L"connection %lu: PACE declined; the reader is answered empty until its card leaves",
                  ulConnection);
        StoreDeclinedPrompt(pszReader);  // further requests are answered at once, empty
    }
    return true;
}
