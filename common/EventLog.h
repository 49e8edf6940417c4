#pragma once
// The programs' entries in the Windows event log, for administrators (fleet tools read the event log, not
// the opt-in debug log). The events, their ids and texts are the message table in EventMessages.mc, which
// every program that reports links (the installer registers each program as the source of its events).
//
// ReportProgramEvent is the only way the programs write there. Each event also goes to the debug log
// ("event <id>: <text>"), so the program's log tells what the event log got. Inserts never hold a secret:
// no CAN, no PIN, no command data; reader names, counts, error codes and registry paths only.
#include <windows.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "EventMessages.h"

// Opens the event source of the program (its name, as the installer registers it). Call once, early in
// the main thread, before any other thread reports. A program that never calls it reports to the debug
// log and the test observer only.
void EventLogInit(const wchar_t* pszSource);

// Reports one event of the message table with its inserts, in the order of the text's %1, %2, ... The
// event's type (error, warning, information) is the severity of its id. Thread-safe; never fails visibly.
void ReportProgramEvent(DWORD dwEventId, std::initializer_list<std::wstring> inserts);

// The event log's type for an id of the message table.
WORD EventTypeOf(DWORD dwEventId);

// Called for every event reported from now on, on the reporting thread, in place of nothing (Wine's event
// log keeps no entries); nullptr stops it.
using EventObserverForTesting = void (*)(DWORD dwEventId, const std::vector<std::wstring>& inserts, void* pvContext);
void SetEventObserverForTesting(EventObserverForTesting pfnObserver, void* pvContext);
