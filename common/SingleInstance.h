#pragma once
// One copy of a program per log-on session. The running copy owns a session-local mutex for its whole
// life and keeps a hidden window that answers messages while it runs. A copy that is ending has
// destroyed its window or is busy tearing it down, yet holds the mutex until its process is gone, so a
// copy started meanwhile (a restart, an upgrade) waits for that mutex, bounded, and takes over; it
// gives way only to a copy whose window is there.
#include <windows.h>

#include "Handles.h"

enum class InstanceStart
{
    First,          // this copy owns the mutex: it runs
    AnotherRuns,    // a copy with its window runs in this session: this one leaves
    PreviousStuck,  // a copy without a window still held the mutex when the wait ran out
    NoMutex,        // the mutex could neither be created nor opened (Error() says why)
};

class CSingleInstance
{
public:
    // dwEndWaitMs bounds the wait for a previous copy to end (or for a starting one to show its window).
    InstanceStart Start(PCWSTR pszMutexName, PCWSTR pszWindowClass, PCWSTR pszWindowTitle, DWORD dwEndWaitMs)
    {
        const ULONGLONG deadline = GetTickCount64() + dwEndWaitMs;
        for (;;)
        {
            if (!m_mutex)
            {
                // Owned from creation on; released only when this process ends (the next copy's wait
                // then ends with WAIT_ABANDONED, which hands it ownership as well).
                HANDLE hMutex = CreateMutexW(nullptr, TRUE, pszMutexName);
                const DWORD dwError = GetLastError();
                m_mutex.Reset(hMutex);
                if (m_mutex && dwError != ERROR_ALREADY_EXISTS)
                    return InstanceStart::First;
                // Created under another copy's security (an elevated one): waiting may still be allowed.
                if (!m_mutex && dwError == ERROR_ACCESS_DENIED)
                    m_mutex.Reset(OpenMutexW(SYNCHRONIZE, FALSE, pszMutexName));
                if (!m_mutex && dwError != ERROR_ACCESS_DENIED)
                {
                    m_dwError = dwError;
                    return InstanceStart::NoMutex;
                }
            }
            const HWND hwnd = FindWindowW(pszWindowClass, pszWindowTitle);
            if (hwnd != nullptr && Answers(hwnd))
            {
                // A window in its destruction may answer too: Wine delivers messages sent to it while its
                // thread waits inside DestroyWindow. A copy that runs still answers a moment later; one
                // that is ending has destroyed its window by then, or ended and left the mutex. (An
                // older copy never owned the mutex: its window alone tells.)
                const DWORD dwWait = WaitForMutex(kConfirmMs);
                if (Answers(hwnd))
                    return InstanceStart::AnotherRuns;
                if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED)
                    return Acquired(deadline - dwEndWaitMs);
            }
            const ULONGLONG now = GetTickCount64();
            if (now >= deadline)
                return hwnd != nullptr ? InstanceStart::AnotherRuns : InstanceStart::PreviousStuck;
            const DWORD dwWait = WaitForMutex(deadline - now < kLookAgainMs ? static_cast<DWORD>(deadline - now)
                                                                             : kLookAgainMs);
            if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED)
                return Acquired(deadline - dwEndWaitMs);
            if (dwWait == WAIT_FAILED)
            {
                m_dwError = GetLastError();
                return InstanceStart::NoMutex;
            }
        }
    }

    DWORD Error() const { return m_dwError; }
    // First after a wait: how long the previous copy took to end (0: none was there).
    DWORD WaitedMs() const { return m_dwWaitedMs; }

private:
    static constexpr DWORD kLookAgainMs = 100;
    // A running copy's message loop answers at once; a copy inside its window's destruction does not.
    static constexpr DWORD kAnswerMs = 200;
    // Between two answers that prove a copy runs.
    static constexpr DWORD kConfirmMs = 200;

    // Waits for the mutex to be this copy's. Without a handle (neither ours nor waitable) it only pauses:
    // the loop tries to create the mutex again, which succeeds once its holder is gone.
    DWORD WaitForMutex(DWORD dwMs)
    {
        if (m_mutex)
            return WaitForSingleObject(m_mutex.Get(), dwMs);
        Sleep(dwMs);
        return WAIT_TIMEOUT;
    }

    // The previous copy has ended (a mutex that its owner left counts as handed over).
    InstanceStart Acquired(ULONGLONG started)
    {
        m_dwWaitedMs = static_cast<DWORD>(GetTickCount64() - started);
        return InstanceStart::First;
    }

    // The window's thread reads its messages: the copy runs. A message sent while the window was being
    // destroyed may be answered once its thread is past the destruction (Wine does so): the window must
    // still be there after the answer. A window of a more privileged copy may refuse the message, and
    // is there all the same.
    static bool Answers(HWND hwnd)
    {
        DWORD_PTR result = 0;
        if (SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG, kAnswerMs, &result) != 0)
            return IsWindow(hwnd) != FALSE;
        return GetLastError() == ERROR_ACCESS_DENIED;
    }

    CKernelHandle m_mutex;
    DWORD m_dwError = ERROR_SUCCESS;
    DWORD m_dwWaitedMs = 0;
};
