#pragma once
// The CAN prompt: the user's answer in dialog 104.

// Asks for the CAN of the card in pszReader (a name in the system ANSI code page, as PC/SC's 8-bit
// calls take it); the caller holds the prompts' turn (CPromptTurn, PaceRequest.h). Runs the modal
// dialog on the calling thread, with no lock held. On true, buffer holds the CAN as UTF-8 (possibly
// empty: the user declined). False means the accepted entry did not fit.
bool PromptForCan(const char* pszReader, int canLength, int failureCount, char* buffer, int bufferSize);
