#pragma once
#include <windows.h>

// Serves one accepted connection: hello, one command, at most one reply, half-close, drain, close.
// The parameter is the accepted SOCKET; the thread owns it from its start and closes it.
DWORD WINAPI ConnectionThreadProc(LPVOID pvSocket);
