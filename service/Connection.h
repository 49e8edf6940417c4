#pragma once
#include <windows.h>

#include "SocketHandle.h"

// How long the service waits on a client: for its hello, and for the end of its stream after the
// service has closed its sending side. A client that takes longer is closed like any failed request.
// The user's time in the CAN dialog is not a wait on the client.
const DWORD kClientWaitMs = 10000;
// How long a client that has been sent the server hello may take to send its command. A client sends
// it at once; one that holds its connection without it is closed, so that a neighbour that holds many
// cannot keep the user's own clients out.
const DWORD kCommandWaitMs = 2000;

// Commands served by threads of their own at once; beyond that a connection is closed at once.
const long kMaxConnections = 64;

// Serves a connection's command (the cbCommand bytes of one receive, a command message by its prefix
// and length) on a thread of its own: at most one reply, half-close, drain, close. The client's hello,
// its peer check and the server hello are behind it. On true that thread owns the socket (the holder is
// empty) and a copy of the command; on false (kMaxConnections are being served, or no thread could be
// started) the socket is still the caller's. The caller wipes its own copy either way. ulConnection is
// the number the debug log knows the connection by.
bool StartConnection(CSocket& socket, unsigned long ulConnection, const char* pCommand, size_t cbCommand);

// Waits until no command is being served any more, at most dwTimeoutMs; returns how many still are.
long WaitForConnectionsToEnd(DWORD dwTimeoutMs);
