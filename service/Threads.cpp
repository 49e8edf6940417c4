/*
 * Starts threads through a replaceable function pointer, CreateThread by default, and waits for
 * one by polling its exit code every 250 ms.
 */
#include "Threads.h"

PFN_CREATETHREAD g_pfnCreateThreadForTesting = CreateThread;

namespace
{
const DWORD kJoinPollMs = 250;
}

CKernelHandle StartThread(LPTHREAD_START_ROUTINE pfnStart, void* pvParam)
{
    return CKernelHandle(g_pfnCreateThreadForTesting(nullptr, 0, pfnStart, pvParam, 0, nullptr));
}

bool StartDetachedThread(LPTHREAD_START_ROUTINE pfnStart, void* pvParam)
{
    // Only whether the thread started is reported; no handle reaches the caller.
    return StartThread(pfnStart, pvParam).IsValid();
}

void WaitThreadAndClose(CKernelHandle thread)
{
    if (!thread)
        return;
    DWORD dwExitCode = 0;
    while (GetExitCodeThread(thread.Get(), &dwExitCode) && dwExitCode == STILL_ACTIVE)
        Sleep(kJoinPollMs);
}
