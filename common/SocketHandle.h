#pragma once
// Owner of a Winsock socket.
#include <winsock2.h>

#include "Handles.h"

struct CSocketTraits
{
    static SOCKET Invalid() { return INVALID_SOCKET; }
    static void Close(SOCKET s) { closesocket(s); }
};
using CSocket = CUniqueHandle<SOCKET, CSocketTraits>;
