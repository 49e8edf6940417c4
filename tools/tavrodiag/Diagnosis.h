#pragma once
// One pass over everything that decides whether a card's certificates appear in "MY": the smart-card
// service, the card database, the readers and cards, the card's keys, the store, the two programs and
// the debug log. Reads only; changes nothing.
#include "ConsoleOut.h"

#include <windows.h>

#include <string>

// The exit code when --report was given and its file could not be written.
constexpr int kReportNotWritten = 4;

// Prints the findings and the summary; returns the exit code (0 in order, 1 a problem found, 3 nothing
// to check: no card in any reader). dwHelloTimeoutMs bounds the wait for the service's answer to a
// hello. With a report file, the findings and the support appendix go there too (kReportNotWritten when
// that fails).
int RunDiagnosis(CConsoleOut& out, DWORD dwHelloTimeoutMs, const std::wstring& reportFile);
