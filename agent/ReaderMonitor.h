#pragma once
// Watches every PC/SC reader on a thread of its own and reports to one listener: a reader's first
// known state, a change of card presence in a known reader, and a reader that has gone.
#include <windows.h>
#include <winscard.h>

#include <memory>

#include "Handles.h"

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
    // Bracket the calls that one status answer (or one failed wait) brings. Within a bracket a listener
    // may carry out the removals together, at its end or before the next arrival, as long as a removal
    // takes effect for the card at once; outside one, every call stands alone.
    virtual void OnChangesBegin() {}
    virtual void OnChangesEnd() {}

protected:
    // Never destroyed through the interface.
    ~CReaderListener() = default;
};

struct CReaderMonitorShared;

// Owns the monitor thread (joined by Stop) and what the thread shares with Start and Stop: the
// listener pointer, the stop request, the first-pass event, the context to cancel. The thread owns its
// records, reader names and PC/SC context itself and frees them when it ends; Start, Stop and the
// thread share only atomics and the two events. It holds no lock while it calls the listener.
class CReaderMonitor
{
public:
    CReaderMonitor();
    ~CReaderMonitor();
    CReaderMonitor(const CReaderMonitor&) = delete;
    CReaderMonitor& operator=(const CReaderMonitor&) = delete;

    // Starts the thread and returns once its first pass is done (at the latest after about 20 s). False
    // (at once) when the thread could not be started; a monitor whose thread runs is left as it is.
    bool Start(CReaderListener* pListener);
    // Ends the thread; does nothing when none runs. Within about 2 s, unless the thread is inside a
    // listener call: then Stop waits for the call (10 s at most in all) and lets the thread leave on its
    // own for up to 0.5 s more. A thread still running then (a call that never returns may hold the
    // listener's lock) is never ended forcibly: Stop returns false and leaves it with the stop raised,
    // so it ends as soon as its call returns; calling Stop again waits again. True when no thread runs.
    bool Stop();

    // Cycles run to their end by any monitor thread of the process, each with its status wait (or its
    // pause when no reader is known) and the listener calls that followed. A test that waits for two
    // more cycles after a change in the card world knows that the monitor has looked at the change.
    static ULONG CompletedCyclesForTesting();
    // Stops that found the thread inside a listener call when their first 2 s had passed.
    static ULONG StopWaitsOnListenerCallForTesting();

private:
    // Shared with the thread, which keeps its own reference: a thread left running by a failed Stop
    // never reaches freed memory.
    std::shared_ptr<CReaderMonitorShared> m_pShared;
    CKernelHandle m_thread;
};
