#pragma once
// Process-wide state that several files of the service share.
#include <windows.h>

#include <atomic>

// The module instance. Written once by the entry point before the window exists; read by the dialog
// (its template, strings and icon). Lives as long as the process.
extern HINSTANCE g_hInstance;

// False until the service window is destroyed; then set once by the main thread and never reset.
// Read without a lock by the cache's card-removal watchers (the gate has a stop of its own). Lives as
// long as the process.
extern std::atomic<bool> g_bStopService;

// The CAN cache's lock, re-entrant (a critical section).
// Guards: the CAN cache (CanCache.cpp) and every entry in it, and which reader is being prompted
//   (CanDialog.cpp), so that a PACE's cache lookup and its check against the prompt are one step.
// Held across something slow: never. It is held only to read or change the cache (a CACHE's store,
//   a PACE's lookup, the declined marker's store, a card-removal watcher's removal); the modal dialog
//   runs under a prompt's turn (CPromptTurn, CanDialog.h), not under this lock, and PC/SC waits run
//   without it. Starting an entry's watcher thread happens under it.
// Order: may be taken while a prompt's turn is held; a turn is never awaited while it is held. While it
//   is held only the debug log's lock (a leaf, see DebugLog.cpp) may be taken, when the log is on.
// Lifetime: initialised by the entry point before the window (window creation starts the accept
//   thread, and connections use the lock) and never deleted: when WM_CLOSE ends the message loop,
//   other threads may still hold it or wait on it.
extern CRITICAL_SECTION g_csCanCache;
