#pragma once
// The CAN prompt: answered from the CAN cache, or by the user in dialog 104.

// Asks for the CAN of the card in pszReader (a name in the system ANSI code page, as PC/SC's 8-bit
// calls take it). On true, buffer holds the CAN as UTF-8 (possibly empty: the user declined) and
// *pbFromCache tells whether it came from the cache. False means the accepted entry did not fit.
// Holds g_csCanCache throughout, the modal dialog included, so prompts run one at a time.
bool PromptForCan(const char* pszReader, int canLength, int failureCount, char* buffer, int bufferSize,
                  bool* pbFromCache);
