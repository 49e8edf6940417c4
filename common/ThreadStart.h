#pragma once
// Starting a thread: CreateThread's arguments in one place, and what a start that fails leaves behind.
#include <windows.h>

#include "Handles.h"

// Starts a thread that runs at once, with the default stack. The holder owns the thread's handle and
// its owner joins the thread. An empty holder means no thread started: pvParam is still the caller's.
inline CKernelHandle BeginThread(LPTHREAD_START_ROUTINE pfnStart, void* pvParam)
{
    return CKernelHandle(CreateThread(nullptr, 0, pfnStart, pvParam, 0, nullptr));
}

// Starts a thread that nobody joins; its handle is closed at once. True: the thread runs and owns what
// pvParam points to. False: nothing started, and pvParam is still the caller's.
inline bool BeginDetachedThread(LPTHREAD_START_ROUTINE pfnStart, void* pvParam)
{
    return BeginThread(pfnStart, pvParam).IsValid();
}

// Runs pfnWork once on a worker thread of the process's thread pool, which keeps its threads for the
// next items: short detached tasks that come often cost no thread start each. Nobody waits for the
// item. True: it is queued and owns what pvParam points to. False: nothing queued, pvParam is still
// the caller's.
inline bool QueueDetachedWork(PTP_SIMPLE_CALLBACK pfnWork, void* pvParam)
{
    return TrySubmitThreadpoolCallback(pfnWork, pvParam, nullptr) != FALSE;
}
