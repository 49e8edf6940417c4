/*
 * Starts threads through the CreateThread pointer that tests can replace, queues thread-pool work,
 * and joins a thread by waiting without limit before the by-value holder closes its handle.
 */
#include "Threads.h"

PFN_CREATETHREAD g_pfnCreateThreadForTesting = CreateThread;

CKernelHandle StartThread(LPTHREAD_START_ROUTINE pfnStart, void* pvParam)
{
    return CKernelHandle(g_pfnCreateThreadForTesting(nullptr, 0, pfnStart, pvParam, 0, nullptr));
}

bool StartDetachedThread(LPTHREAD_START_ROUTINE pfnStart, void* pvParam)
{
    return StartThread(pfnStart, pvParam).IsValid();
}

bool QueueDetachedWork(PTP_SIMPLE_CALLBACK pfnWork, void* pvParam)
{
    return TrySubmitThreadpoolCallback(pfnWork, pvParam, nullptr) != FALSE;
}

void WaitThreadAndClose(CKernelHandle thread)
{
    // An empty holder skips the wait, since there is no thread to join.
    if (thread)
        WaitForSingleObject(thread.Get(), INFINITE);
}
