#include "SingleInstance.h"

#include "DebugLog.h"

namespace
{
constexpr DWORD kLookAgainMs = 100;
// A running copy's message loop answers at once; a copy inside its window's destruction does not.
constexpr DWORD kAnswerMs = 200;
// Between two answers that prove a copy runs.
constexpr DWORD kConfirmMs = 200;

// The window's thread reads its messages: the copy runs. A message sent while the window was being
// destroyed may be answered once its thread is past the destruction (Wine does so): the window must
// still be there after the answer. A window of a more privileged copy may refuse the message, and
// is there all the same.
bool Answers(HWND hwnd)
{
    DWORD_PTR result = 0;
    if (SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_BLOCK | SMTO_ABORTIFHUNG, kAnswerMs, &result) != 0)
        return IsWindow(hwnd) != FALSE;
    return GetLastError() == ERROR_ACCESS_DENIED;
}

void LogAnotherRuns()
{
    DebugLogF(L"another instance runs in this log-on session (its window exists): exit");
}
}  // namespace

bool CSingleInstance::Claim(PCWSTR pszMutexName, PCWSTR pszWindowClass, PCWSTR pszWindowTitle, DWORD dwEndWaitMs,
                            NoMutexPolicy noMutex, int* pnExitCode)
{
    *pnExitCode = 0;
    switch (Start(pszMutexName, pszWindowClass, pszWindowTitle, dwEndWaitMs))
    {
    case Outcome::First:
        if (m_dwWaitedMs > 0)
            DebugLogF(L"the previous instance in this log-on session ended %lu ms after this start: taking over",
                      m_dwWaitedMs);
        return true;
    case Outcome::AnotherRuns:
        LogAnotherRuns();
        return false;
    case Outcome::PreviousStuck:
        DebugLogF(L"the previous instance in this log-on session did not end within %lu ms: exit", dwEndWaitMs);
        *pnExitCode = kExitPreviousCopyStuck;
        return false;
    case Outcome::NoMutex:
        break;
    }
    if (noMutex == NoMutexPolicy::Exit)
    {
        DebugLogF(L"the single-instance mutex could not be created (error %lu): exit", m_dwError);
        *pnExitCode = kExitNoMutex;
        return false;
    }
    if (FindWindowW(pszWindowClass, pszWindowTitle) != nullptr)
    {
        LogAnotherRuns();
        return false;
    }
    DebugLogF(L"the single-instance mutex could not be created (error %lu): the window check alone guards",
              m_dwError);
    return true;
}

CSingleInstance::Outcome CSingleInstance::Start(PCWSTR pszMutexName, PCWSTR pszWindowClass, PCWSTR pszWindowTitle,
                                                DWORD dwEndWaitMs)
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
                return Outcome::First;
            // Created under another copy's security (an elevated one): waiting may still be allowed.
            if (!m_mutex && dwError == ERROR_ACCESS_DENIED)
                m_mutex.Reset(OpenMutexW(SYNCHRONIZE, FALSE, pszMutexName));
            if (!m_mutex && dwError != ERROR_ACCESS_DENIED)
            {
                m_dwError = dwError;
                return Outcome::NoMutex;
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
                return Outcome::AnotherRuns;
            if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED)
                return Acquired(deadline - dwEndWaitMs);
        }
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return hwnd != nullptr ? Outcome::AnotherRuns : Outcome::PreviousStuck;
        const DWORD dwWait =
            WaitForMutex(deadline - now < kLookAgainMs ? static_cast<DWORD>(deadline - now) : kLookAgainMs);
        if (dwWait == WAIT_OBJECT_0 || dwWait == WAIT_ABANDONED)
            return Acquired(deadline - dwEndWaitMs);
        if (dwWait == WAIT_FAILED)
        {
            m_dwError = GetLastError();
            return Outcome::NoMutex;
        }
    }
}

// Waits for the mutex to be this copy's. Without a handle (neither ours nor waitable) it only pauses:
// the loop tries to create the mutex again, which succeeds once its holder is gone.
DWORD CSingleInstance::WaitForMutex(DWORD dwMs)
{
    if (m_mutex)
        return WaitForSingleObject(m_mutex.Get(), dwMs);
    Sleep(dwMs);
    return WAIT_TIMEOUT;
}

// The previous copy has ended (a mutex that its owner left counts as handed over).
CSingleInstance::Outcome CSingleInstance::Acquired(ULONGLONG started)
{
    m_dwWaitedMs = static_cast<DWORD>(GetTickCount64() - started);
    return Outcome::First;
}
