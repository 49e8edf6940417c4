#pragma once
// Sends a whole buffer: send() may take less than it was given on a stream socket.
#include <winsock2.h>

#include <cstddef>

inline bool SendAll(SOCKET s, const char* pData, size_t cbData)
{
    size_t cbDone = 0;
    while (cbDone < cbData)
    {
        const size_t cbLeft = cbData - cbDone;
        const int cbChunk = cbLeft > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(cbLeft);
        const int cbSent = send(s, pData + cbDone, cbChunk, 0);
        if (cbSent == SOCKET_ERROR || cbSent == 0)
            return false;
        cbDone += static_cast<size_t>(cbSent);
    }
    return true;
}
