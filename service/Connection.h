#pragma once
#include <winsock2.h>

// Serves one accepted connection: hello, one command, at most one reply, half-close, drain, close.
// The parameter is the accepted SOCKET; the thread owns it.
DWORD WINAPI ConnectionThreadProc(LPVOID pvSocket);
// Sends the NUL-terminated text without its terminator; true when everything was sent.
bool SendAll(SOCKET s, const char* pszText);

// The service's second UI language beside English (United States): Romanian (ro-RO).
const LANGID kNationalLangId = 0x0418;
const LANGID kEnglishLangId = 0x0409;
