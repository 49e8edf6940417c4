#include "Listener.h"

#include "Connection.h"
#include "Globals.h"
#include "Handles.h"

#include <windows.h>
#include <ws2tcpip.h>

namespace
{
const wchar_t kServiceKey[] = L"Software\\Veskara eID";
const wchar_t kSrvAccess[] = L"SrvAccess";

SOCKET g_listenSocket = INVALID_SOCKET;
HANDLE g_hAcceptThread = nullptr;

bool PublishPort(DWORD dwPort)
{
    CRegKeyHandle key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kServiceKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        key.Put(), nullptr) != ERROR_SUCCESS)
        return false;
    return RegSetValueExW(key.Get(), kSrvAccess, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&dwPort),
                          sizeof(dwPort)) == ERROR_SUCCESS;
}

void WithdrawPort()
{
    CRegKeyHandle key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kServiceKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        key.Put(), nullptr) == ERROR_SUCCESS)
        RegDeleteValueW(key.Get(), kSrvAccess);
}

bool BindAndPublish()
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    if (inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1)
        return false;
    address.sin_port = 0;
    if (bind(g_listenSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    if (listen(g_listenSocket, 8) != 0)
        return false;
    sockaddr_in bound = {};
    int cbBound = sizeof(bound);
    if (getsockname(g_listenSocket, reinterpret_cast<sockaddr*>(&bound), &cbBound) != 0)
        return false;
    return PublishPort(ntohs(bound.sin_port));
}
}  // namespace

bool StartListener()
{
    WSADATA wsaData = {};
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0)
        return false;
    g_listenSocket = socket(AF_INET, SOCK_STREAM, 0);
    if (g_listenSocket == INVALID_SOCKET)
    {
        WSACleanup();
        return false;
    }
    if (!BindAndPublish())
    {
        closesocket(g_listenSocket);
        g_listenSocket = INVALID_SOCKET;
        WSACleanup();
        return false;
    }
    g_hAcceptThread = StartThread(AcceptThreadProc, nullptr);
    return true;
}

void StopListener()
{
    g_bStopService = true;
    WithdrawPort();
    if (g_listenSocket != INVALID_SOCKET)
    {
        closesocket(g_listenSocket);
        g_listenSocket = INVALID_SOCKET;
        WaitThreadAndClose(g_hAcceptThread);
        g_hAcceptThread = nullptr;
        WSACleanup();
    }
}

DWORD WINAPI AcceptThreadProc(LPVOID)
{
    const SOCKET listenSocket = g_listenSocket;
    while (!g_bStopService)
    {
        sockaddr_in peer = {};
        int cbPeer = sizeof(peer);
        const SOCKET s = accept(listenSocket, reinterpret_cast<sockaddr*>(&peer), &cbPeer);
        if (s == INVALID_SOCKET)
            break;
        // A connection nobody serves would leave its client waiting forever.
        if (!StartDetachedThread(ConnectionThreadProc, reinterpret_cast<void*>(s)))
            closesocket(s);
    }
    return 0;
}
