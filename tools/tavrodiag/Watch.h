#pragma once
// Card and reader events as they happen, until Ctrl+C.
#include "ConsoleOut.h"

// Returns the exit code: 0 after Ctrl+C.
int RunWatch(CConsoleOut& out);
