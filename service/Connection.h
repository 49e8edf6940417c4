#pragma once
#include <windows.h>

#include "SocketHandle.h"

// How long the service waits on a client: for its hello, for its command, and for the end of its
// stream after the service has closed its sending side. A client that takes longer is closed like any
// failed request. The user's time in the CAN dialog is not a wait on the client.
const DWORD kClientWaitMs = 10000;

// Connections served by threads of their own at once; beyond that a connection is closed at once.
const long kMaxConnections = 64;

// Serves a connection whose client hello has been received and accepted and whose peer may be served:
// server hello, one command, at most one reply, half-close, drain, close, on a thread of its own.
// On true that thread owns the socket (the holder is empty); on false (kMaxConnections are being
// served, or no thread could be started) the socket is still the caller's. ulConnection is the
// number the debug log knows the connection by.
bool StartConnection(CSocket& socket, unsigned long ulConnection);
