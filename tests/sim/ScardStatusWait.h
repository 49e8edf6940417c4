#pragma once
// Status waits for the PC/SC suites (the simulated world's, the bridge's and the WinSCard contract):
// an entry, one look with timeout 0, and a wait on another thread that this thread ends.
#include <windows.h>
#include <winscard.h>

#include <chrono>
#include <future>

inline SCARD_READERSTATEW ReaderState(const wchar_t* pszReader, DWORD dwCurrentState)
{
    SCARD_READERSTATEW state = {};
    state.szReader = pszReader;
    state.dwCurrentState = dwCurrentState;
    return state;
}

// One SCardGetStatusChangeW with timeout 0 on a single entry.
inline SCARD_READERSTATEW Poll(SCARDCONTEXT hContext, const wchar_t* pszReader, DWORD dwCurrentState,
                               LONG* plResult)
{
    SCARD_READERSTATEW state = ReaderState(pszReader, dwCurrentState);
    *plResult = SCardGetStatusChangeW(hContext, 0, &state, 1);
    return state;
}

// A status wait on another thread, to be ended by something this thread does.
struct CWait
{
    SCARD_READERSTATEW state = {};
    std::future<LONG> result;
    SCARDCONTEXT hWaitContext = 0;
    CWait(SCARDCONTEXT hContext, const wchar_t* pszReader, DWORD dwCurrentState, DWORD dwTimeout = INFINITE)
        : hWaitContext(hContext)
    {
        state = ReaderState(pszReader, dwCurrentState);
        result = std::async(std::launch::async, [this, hContext, dwTimeout] {
            return SCardGetStatusChangeW(hContext, dwTimeout, &state, 1);
        });
    }
    // A test that failed half-way must not leave an infinite wait behind for the destructor to join.
    ~CWait()
    {
        if (result.valid() && result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            SCardCancel(hWaitContext);
    }
    CWait(const CWait&) = delete;
    CWait& operator=(const CWait&) = delete;
    // The wait is under way when a short look at the future finds it still running.
    bool IsRunning() { return result.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout; }
    bool Ended(DWORD timeoutMs)
    {
        return result.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready;
    }
};
