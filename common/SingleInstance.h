#pragma once
// One copy of a program per log-on session. The running copy owns a session-local mutex for its whole
// life and keeps a hidden window that answers messages while it runs. A copy that is ending has
// destroyed its window or is busy tearing it down, yet holds the mutex until its process is gone, so a
// copy started meanwhile (a restart, an upgrade) waits for that mutex, bounded, and takes over; it
// gives way only to a copy whose window is there.
#include <windows.h>

#include "Handles.h"

// What a copy does when the mutex can be neither created nor opened.
enum class NoMutexPolicy
{
    WindowCheckAlone,  // it runs unless a copy's window is there: the window check alone then guards
    Exit,              // it leaves with CSingleInstance::kExitNoMutex
};

class CSingleInstance
{
public:
    // The exit codes of a copy that leaves without running (another copy that runs: an orderly 0).
    static constexpr int kExitPreviousCopyStuck = 1;  // a copy without its window held the mutex too long
    static constexpr int kExitNoMutex = -1;            // NoMutexPolicy::Exit

    // Decides whether this copy runs, and says in the debug log why it leaves, or how long the previous
    // copy took to end. false: this copy leaves with *pnExitCode. dwEndWaitMs bounds the wait for a
    // previous copy to end (or for a starting one to show its window). Holds the mutex from then on,
    // until the process ends.
    bool Claim(PCWSTR pszMutexName, PCWSTR pszWindowClass, PCWSTR pszWindowTitle, DWORD dwEndWaitMs,
               NoMutexPolicy noMutex, int* pnExitCode);

private:
    enum class Outcome
    {
        First,          // this copy owns the mutex: it runs
        AnotherRuns,    // a copy with its window runs in this session: this one leaves
        PreviousStuck,  // a copy without a window still held the mutex when the wait ran out
        NoMutex,        // the mutex could neither be created nor opened (m_dwError says why)
    };

    Outcome Start(PCWSTR pszMutexName, PCWSTR pszWindowClass, PCWSTR pszWindowTitle, DWORD dwEndWaitMs);
    DWORD WaitForMutex(DWORD dwMs);
    Outcome Acquired(ULONGLONG started);

    CKernelHandle m_mutex;
    DWORD m_dwError = ERROR_SUCCESS;
    // First after a wait: how long the previous copy took to end (0: none was there).
    DWORD m_dwWaitedMs = 0;
};
