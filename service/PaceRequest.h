#pragma once
// A PACE request's way to its CAN: from the cache at once, or from a prompt in its turn.
#include "CanCache.h"

// Answers a PACE for pszReader: from the cache unless that reader is being prompted; otherwise, in the
// prompts' turn, from an entry stored meanwhile or from the dialog, and a declined dialog leaves the
// declined marker (StoreDeclinedPrompt). On true, buffer (bufferSize bytes) holds the CAN as UTF-8,
// possibly empty; false: no reply. ulConnection is the number the debug log knows the request by.
bool AnswerPace(const char* pszReader, int canLength, int failureCount, char* buffer, int bufferSize,
                unsigned long ulConnection);

// A prompt's turn. Prompts run one at a time, in the order they asked, so that at most one dialog is
// open. The constructor waits (with no time limit: the user may take long) until the prompts before it
// have ended, then marks pszReader (which must outlive the turn) as the reader being prompted
// (CPromptedReader, CanCache.h); the destructor hands the turn on. Held across the modal dialog and the
// declined marker's store; the turns' own lock (PaceRequest.cpp) is held only to take or pass a ticket.
class CPromptTurn
{
public:
    explicit CPromptTurn(const char* pszReader) : m_prompted(pszReader) {}
    CPromptTurn(const CPromptTurn&) = delete;
    CPromptTurn& operator=(const CPromptTurn&) = delete;

private:
    // A place in the queue of prompts: the constructor waits until it is served, the destructor serves
    // the next one.
    class CTicket
    {
    public:
        CTicket();
        ~CTicket();
        CTicket(const CTicket&) = delete;
        CTicket& operator=(const CTicket&) = delete;

    private:
        unsigned long long m_ullTicket = 0;
    };

    // Declared in this order: the ticket is served before the reader is marked, and the mark is gone
    // before the next ticket is served.
    CTicket m_ticket;
    CPromptedReader m_prompted;
};
