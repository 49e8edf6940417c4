#pragma once
// Process-wide state of the service, shared by its threads.
#include <windows.h>

#include <atomic>

extern HINSTANCE g_hInstance;
// Set once when the service window is destroyed; read without the lock by the accept loop and the
// cache's watchers.
extern std::atomic<bool> g_bStopService;
// The service's one lock (re-entrant): guards the CAN cache and is held by a prompt for its whole run.
extern CRITICAL_SECTION g_csCanCache;
// Tells the open dialog's card watcher to end without cancelling the dialog.
extern std::atomic<bool> g_bStopCardWatch;

// Starts a detached thread; its handle is closed at once. Tests may replace g_pfnCreateThread to make
// thread starts fail.
using PFN_CREATETHREAD = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE, LPVOID,
                                         DWORD, LPDWORD);
extern PFN_CREATETHREAD g_pfnCreateThread;
HANDLE StartThread(LPTHREAD_START_ROUTINE pfnStart, void* pvParam);
bool StartDetachedThread(LPTHREAD_START_ROUTINE pfnStart, void* pvParam);

// Waits without a time limit until the thread has ended, then closes its handle. A null handle returns at once.
void WaitThreadAndClose(HANDLE hThread);
