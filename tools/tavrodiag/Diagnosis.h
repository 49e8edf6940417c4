#pragma once
// One pass over everything that decides whether a card's certificates appear in "MY": the smart-card
// service, the card database, the readers and cards, the card's keys, the store, the two programs and
// the debug log. Reads only; changes nothing.
#include "ConsoleOut.h"

#include <windows.h>

// Prints the findings and the summary; returns the exit code (0 in order, 1 a problem found).
// dwHelloTimeoutMs bounds the wait for the service's answer to a hello.
int RunDiagnosis(CConsoleOut& out, DWORD dwHelloTimeoutMs);
