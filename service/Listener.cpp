#include "Listener.h"

#include "Connection.h"
#include "Globals.h"
#include "Handles.h"
#include "ServiceRegistry.h"
#include "SocketHandle.h"
#include "Threads.h"

#include <ws2tcpip.h>

#include <utility>

namespace
{
const int kBacklog = 8;

// Both are written by the main thread only: opened by StartListener, closed by StopListener. The
// accept thread reads the socket's value; closing it is what wakes a blocked accept.
CSocket g_listenSocket;
CKernelHandle g_acceptThread;  // joined by StopListener

bool PublishPort(DWORD dwPort)
{
    CRegKeyHandle key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, key.Put(), nullptr) != ERROR_SUCCESS)
        return false;
    return RegSetValueExW(key.Get(), ServiceRegistry::kSrvAccess, 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&dwPort), sizeof(dwPort)) == ERROR_SUCCESS;
}

void WithdrawPort()
{
    CRegKeyHandle key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE, nullptr, key.Put(), nullptr) == ERROR_SUCCESS)
        RegDeleteValueW(key.Get(), ServiceRegistry::kSrvAccess);
}

bool BindAndPublish(SOCKET s)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1)
        return false;
    address.sin_port = 0;
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    if (listen(s, kBacklog) != 0)
        return false;
    sockaddr_in bound = {};
    int cbBound = sizeof(bound);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&bound), &cbBound) != 0)
        return false;
    return PublishPort(ntohs(bound.sin_port));
}

DWORD WINAPI AcceptThreadProc(LPVOID)
{
    const SOCKET listenSocket = g_listenSocket.Get();
    while (!g_bStopService)
    {
        sockaddr_in peer = {};
        int cbPeer = sizeof(peer);
        CSocket accepted(accept(listenSocket, reinterpret_cast<sockaddr*>(&peer), &cbPeer));
        if (!accepted)
            break;
        // The connection thread owns the socket once it runs; a connection nobody serves is closed
        // here, or its client would wait forever.
        if (StartDetachedThread(ConnectionThreadProc, reinterpret_cast<void*>(accepted.Get())))
            static_cast<void>(accepted.Detach());
    }
    return 0;
}
}  // namespace

bool StartListener()
{
    WSADATA wsaData = {};
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0)
        return false;
    g_listenSocket.Reset(socket(AF_INET, SOCK_STREAM, 0));
    if (!g_listenSocket || !BindAndPublish(g_listenSocket.Get()))
    {
        g_listenSocket.Reset();
        WSACleanup();
        return false;
    }
    g_acceptThread = StartThread(AcceptThreadProc, nullptr);
    return true;
}

void StopListener()
{
    g_bStopService = true;
    WithdrawPort();
    if (g_listenSocket)
    {
        g_listenSocket.Reset();
        WaitThreadAndClose(std::move(g_acceptThread));
        WSACleanup();
    }
}
