#pragma once
// A flood of loopback connections from this process, for the load tests and the bench.
#include <winsock2.h>
#include <windows.h>

#include "Handles.h"

#include <atomic>
#include <cstddef>

// What each connection of a CConnectionFlood says.
enum class FloodSpeech
{
    Nothing,         // silent
    ZeroLengthSend,  // one zero-length send once connected (under Wine its owner then shows in the table)
    Hello,           // the client hello, then held until the service closes it
};

// A flood from a Windows process (this one): connects as fast as it can on a thread of its own, keeping
// up to cMaxOpen connections open, the oldest closed first. With FloodSpeech::Hello they are clients of
// this user that hold their connection without a command: once cMaxOpen are open, a new one only
// replaces one the service has closed.
class CConnectionFlood
{
public:
    CConnectionFlood(DWORD dwPort, size_t cMaxOpen, FloodSpeech speech = FloodSpeech::Nothing);
    ~CConnectionFlood() { Stop(); }
    // Ends the flood and closes its connections; returns how many it made.
    size_t Stop();

private:
    static DWORD WINAPI ThreadProc(LPVOID pvThis);
    void Run();

    const DWORD m_dwPort;
    const size_t m_cMaxOpen;
    const FloodSpeech m_speech;
    std::atomic<bool> m_bStop{false};
    size_t m_cMade = 0;  // written by the thread, read after the join
    CKernelHandle m_thread;
};
