#pragma once
// Starting the programs' threads and the one join they use.
#include <windows.h>

#include "Handles.h"

// CreateThread, unless a test has put a stand-in here to make starts fail. Every start below goes
// through it. Tests change it only while no thread of the program is being started.
using PFN_CREATETHREAD = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID, DWORD,
                                         LPDWORD);
extern PFN_CREATETHREAD g_pfnCreateThreadForTesting;

// Starts a thread that runs at once, with the default stack. The caller owns the handle and joins the
// thread (WaitThreadAndClose, or its own bounded wait); an empty holder means the thread could not be
// started and pvParam is still the caller's.
CKernelHandle StartThread(LPTHREAD_START_ROUTINE pfnStart, void* pvParam);

// Starts a thread that nobody joins: its handle is closed at once. On true the thread owns whatever
// pvParam points to; on false nothing started and pvParam is still the caller's.
bool StartDetachedThread(LPTHREAD_START_ROUTINE pfnStart, void* pvParam);

// Runs pfnWork once on a worker thread of the process's thread pool, which keeps its threads for the
// next items: short detached tasks that come often cost no thread start each. Nobody waits for the
// item. True: it is queued and owns what pvParam points to. False: nothing queued, pvParam is still
// the caller's.
bool QueueDetachedWork(PTP_SIMPLE_CALLBACK pfnWork, void* pvParam);

// Waits, with no time limit, until the thread has ended (its handle is signalled), then closes the
// handle. An empty holder, or a handle that cannot be waited on, returns at once. Not for DllMain: a
// thread's handle is signalled only after its DLL detach notifications, which need the loader lock.
void WaitThreadAndClose(CKernelHandle thread);
