#pragma once
// Process-wide state that several files of the service share.
#include <windows.h>

#include <atomic>

// The module instance. Written once by the entry point before the window exists; read by the dialog
// (its template, strings and icon). Lives as long as the process.
extern HINSTANCE g_hInstance;

// False until the service window is destroyed; then set once by the main thread and never reset.
// Read without a lock by the accept loop and the cache's card-removal watchers. Lives as long as the
// process.
extern std::atomic<bool> g_bStopService;

// The service's only lock, re-entrant (a critical section).
// Guards: the CAN cache (CanCache.cpp) and every entry in it.
// Held across something slow: PromptForCan holds it for its whole run, the modal dialog included, so
//   while a dialog is open every CACHE command and every card-removal watcher's removal step waits.
// Order: the service's only lock of its own. While it is held only the debug log's lock (a leaf, see
//   DebugLog.cpp) may be taken, when the log is on. PC/SC waits run without it.
// Lifetime: initialised by the entry point before the window (window creation starts the accept
//   thread, and connections use the lock) and never deleted: when WM_CLOSE ends the message loop, a
//   dialog's thread may still hold it and other threads may wait on it.
extern CRITICAL_SECTION g_csCanCache;
