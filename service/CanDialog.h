#pragma once
// The CAN prompt: answered from the CAN cache, or by the user in dialog 104.

// A prompt's turn. Prompts run one at a time, in the order they asked, so that at most one dialog is
// open. The constructor waits (with no time limit: the user may take long) until the prompts before
// it have ended, then marks pszReader (which must outlive the turn) as the reader being prompted; the
// destructor hands the turn on.
// Held across the modal dialog and the declined marker's store. g_csCanCache may be taken while a
// turn is held; a turn is never awaited with g_csCanCache held.
class CPromptTurn
{
public:
    explicit CPromptTurn(const char* pszReader);
    ~CPromptTurn();
    CPromptTurn(const CPromptTurn&) = delete;
    CPromptTurn& operator=(const CPromptTurn&) = delete;
};

// A PACE answered from the cache without waiting for a turn: true when the reader is cached and is
// not the reader being prompted; its CAN (UTF-8, possibly empty) goes to buffer. A request for the
// reader being prompted waits for its turn instead, and then finds what that prompt left.
bool FindCanForPace(const char* pszReader, char* buffer, int bufferSize);

// Asks for the CAN of the card in pszReader (a name in the system ANSI code page, as PC/SC's 8-bit
// calls take it); the caller holds a CPromptTurn for the reader. On true, buffer holds the CAN as
// UTF-8 (possibly empty: the user declined) and *pbFromCache tells whether it came from the cache (an
// entry stored while this prompt waited for its turn). False means the accepted entry did not fit.
bool PromptForCan(const char* pszReader, int canLength, int failureCount, char* buffer, int bufferSize,
                  bool* pbFromCache);
