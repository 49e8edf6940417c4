#pragma once
// The CAN prompt: answered from the CAN cache, or by the user in dialog 104.
#include <windows.h>

#include <string>

struct CanDialogParams
{
    std::wstring readerName;
    int canLength = 0;
    int failureCount = 0;
    std::wstring can;     // the accepted entry
    int timerTicks = 0;
};

struct CardWatchContext
{
    CanDialogParams* params = nullptr;  // not owned
    HWND dialog = nullptr;
    HANDLE thread = nullptr;            // owned; closed by the join
};

// Asks for the CAN of the card in pszReader (a name in the system ANSI code page, as PC/SC's 8-bit
// calls take it). On true, buffer holds the CAN as UTF-8 (possibly empty: the user declined) and
// *pbFromCache tells whether it came from the cache. False means the accepted entry did not fit.
// Holds g_csCanCache throughout, so prompts run one at a time.
bool PromptForCan(const char* pszReader, int canLength, int failureCount, char* buffer, int bufferSize,
                  bool* pbFromCache);

INT_PTR CALLBACK CanDialogProc(HWND hDlg, UINT message, WPARAM wParam, LPARAM lParam);
DWORD WINAPI WatchCardPresence(LPVOID pvContext);
bool ForceForegroundWindow(HWND hwnd);
bool WriteDisablePaceUI(DWORD dwValue);
