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

// The service's locks, each declared beside what it guards: the cache lock (CanCache.cpp), the prompt
// turns' lock (PaceRequest.cpp), a dialog's lock on its card watcher's PC/SC context (CanDialog.cpp) and
// the debug log's (DebugLog.cpp). Order: each is a leaf, taken only while no other lock of the service
// is held; none is held across anything slow (a dialog, a PC/SC wait, a log line or other file I/O):
// what a log line needs is copied under the lock and logged after leaving it. The prompts' turn
// (CPromptTurn) is not a lock of this kind: it is held across the dialog and takes the cache lock
// inside it, never the other way round.
