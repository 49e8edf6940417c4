#pragma once
// Watches every PC/SC reader on a thread of its own and reports to one listener: a reader's first
// known state, a change of card presence in a known reader, and a reader that has gone.
#include <windows.h>
#include <winscard.h>

class CReaderListener
{
public:
    // The record points into the monitor's live array and is valid only during the call.
    virtual void OnReaderAdded(const SCARD_READERSTATEW* pState) = 0;
    // dwCurrentState holds the previous state, dwEventState the new one.
    virtual void OnReaderStateChanged(const SCARD_READERSTATEW* pState) = 0;
    // The name belongs to a list that is freed right after the call.
    virtual void OnReaderRemoved(const wchar_t* pszReader) = 0;

protected:
    // Never destroyed through the interface.
    ~CReaderListener() = default;
};

// One per process: the monitor's state is process-wide and shared with its thread. The monitor has
// no lock: after Start has created the thread, only the thread changes the records, the reader
// names and the context; Start, Stop and the thread share only atomics (the listener pointer, the
// stop requests, the first-pass flag, the in-listener-call flag). It holds nothing while it calls
// the listener.
class CReaderMonitor
{
public:
    CReaderMonitor();
    ~CReaderMonitor();
    CReaderMonitor(const CReaderMonitor&) = delete;
    CReaderMonitor& operator=(const CReaderMonitor&) = delete;

    // Starts the thread and returns once its first pass is done (at the latest after about 20 s).
    void Start(CReaderListener* pListener);
    // Ends the thread; does nothing when none runs.
    void Stop();

    // Cycles run to their end by any monitor thread of the process, each with its status wait (or its
    // pause when no reader is known) and the listener calls that followed. A test that waits for two
    // more cycles after a change in the card world knows that the monitor has looked at the change.
    static ULONG CompletedCyclesForTesting();

private:
    static DWORD WINAPI MonitorThreadProc(LPVOID pvParam);

    HANDLE m_hThread;
};
