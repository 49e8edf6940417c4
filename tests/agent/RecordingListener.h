/*
 * Each callback appends one ListenerCall under m_cs, so a test thread can call Count or take a
 * copy through Calls while the monitor thread is still writing. Added and Changed calls copy the
 * reader name, both state words and the ATR bytes. Removed keeps only the name, with zero states
 * and no ATR. The onAdded hook runs before the call is written down and outside the lock, so a
 * test can hold the monitor thread inside a call while that call is not yet counted and Count does
 * not block.
 */
#pragma once
// A reader listener that writes down every call, for tests of the reader monitor.
#include <windows.h>
#include <winscard.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Handles.h"
#include "Locks.h"
#include "ReaderMonitor.h"

struct ListenerCall
{
    enum Kind { Added, Changed, Removed } kind;
    std::wstring reader;
    DWORD dwCurrentState;
    DWORD dwEventState;
    std::vector<BYTE> atr;

    // The state after the change; for a Removed entry both state words are 0, so Present and
    // WasPresent are both false.
    bool Present() const { return (dwEventState & SCARD_STATE_PRESENT) != 0; }
    bool WasPresent() const { return (dwCurrentState & SCARD_STATE_PRESENT) != 0; }
};

class CRecordingListener : public CReaderListener
{
public:
    void OnReaderAdded(const SCARD_READERSTATEW* pState) override { Record(ListenerCall::Added, pState); }
    void OnReaderStateChanged(const SCARD_READERSTATEW* pState) override { Record(ListenerCall::Changed, pState); }
    void OnReaderRemoved(const wchar_t* pszReader) override
    {
        CLockGuard guard(m_cs);
        m_calls.push_back(ListenerCall{ListenerCall::Removed, pszReader, 0, 0, {}});
    }

    std::vector<ListenerCall> Calls()
    {
        CLockGuard guard(m_cs);
        // Gives a copy, so the caller can read it while the monitor keeps appending.
        return m_calls;
    }
    size_t Count()
    {
        CLockGuard guard(m_cs);
        return m_calls.size();
    }

    // Runs on the monitor thread inside OnReaderAdded, before the call is written down.
    std::function<void(const SCARD_READERSTATEW*)> onAdded;

private:
    void Record(ListenerCall::Kind kind, const SCARD_READERSTATEW* pState)
    {
        // Called before taking m_cs, so a hook that blocks leaves Count and Calls free and the
        // call uncounted.
        if (kind == ListenerCall::Added && onAdded)
            onAdded(pState);
        CLockGuard guard(m_cs);
        m_calls.push_back(ListenerCall{kind, pState->szReader, pState->dwCurrentState, pState->dwEventState,
                                       std::vector<BYTE>(pState->rgbAtr, pState->rgbAtr + pState->cbAtr)});
    }

    CCriticalSection m_cs;
    std::vector<ListenerCall> m_calls GUARDED_BY(m_cs);
};
