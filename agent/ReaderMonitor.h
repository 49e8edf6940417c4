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
    // A card came or went: dwCurrentState holds the previous state, dwEventState the new one, the
    // present bit set in exactly one of them. A card swapped between two looks (a new event count)
    // comes as a removal and then an arrival, and a card turning mute or readable again as a removal
    // or an arrival; those calls get a copy of the record whose two states show the change.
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
    // Ends the thread; does nothing when none runs. Within about 2 s, unless the thread is inside a
    // listener call: then Stop waits for the call (10 s at most in all), lets the thread leave on its
    // own for up to 0.5 s more, and only then ends it forcibly. A call that is still running after
    // 10 s is not interrupted (it may hold the listener's lock): Stop returns false and leaves the
    // thread with the stop raised, so it ends as soon as its call returns; calling Stop again waits
    // again. True when no thread runs any more.
    bool Stop();

    // Cycles run to their end by any monitor thread of the process, each with its status wait (or its
    // pause when no reader is known) and the listener calls that followed. A test that waits for two
    // more cycles after a change in the card world knows that the monitor has looked at the change.
    static ULONG CompletedCyclesForTesting();
    // Stops that found the thread inside a listener call when their first 2 s had passed.
    static ULONG StopWaitsOnListenerCallForTesting();

private:
    static DWORD WINAPI MonitorThreadProc(LPVOID pvParam);

    HANDLE m_hThread;
    // This object's stop request is counted in the process-wide stop requests.
    bool m_bStopRaised;
};
