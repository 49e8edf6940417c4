// bench_bare_server: the service's protocol with nothing around it, the limit the service is measured
// against. Built like the service (a loopback listener, a thread per connection, the same hello,
// command and reply bytes, the same half-close and drain), without the peer check and without the CAN
// cache: every PACE gets the same CAN, every CACHE an OK. It publishes its port (host byte order) as
// BareAccess under HKCU\Software\tavRo bench and runs until it is ended.
//
// With --peer-check it is the floor instead, what Wine allows a server that checks its peers: each
// connection's thread checks its client as the service does (the owner table read for its own
// connection, a second read when the owner did not show, then the owner's user and log-on session) and
// closes without a server hello when the client is not of this user and session. It publishes its port
// as FloorAccess.
#include <winsock2.h>
#include <windows.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "Handles.h"
#include "PeerCheck.h"
#include "Protocol.h"
#include "SocketHandle.h"
#include "SocketIo.h"

namespace
{
const wchar_t kBenchKey[] = L"Software\\tavRo bench";
const wchar_t kBareAccess[] = L"BareAccess";
const wchar_t kFloorAccess[] = L"FloorAccess";
const char kFixedCan[] = "123456";
// As the service: a client whose owner one read did not show is looked up once more.
const int kLookups = 2;

// Set once by wmain before the first connection.
bool g_bPeerCheck = false;

bool IsPeerAllowed(SOCKET s)
{
    CPeerLookup lookup;
    int cbClient = sizeof(lookup.client);
    int cbServer = sizeof(lookup.server);
    if (getpeername(s, reinterpret_cast<sockaddr*>(&lookup.client), &cbClient) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&lookup.server), &cbServer) != 0)
        return false;
    CTcpOwnerTable table;
    for (int i = 0; i < kLookups && lookup.dwPid == 0; ++i)
    {
        if (table.Resolve(&lookup, 1) != NO_ERROR)
            return false;
    }
    return lookup.dwPid != 0 && DecidePeer(OwnIdentity(), ReadProcessIdentity(lookup.dwPid)) == PeerVerdict::Allowed;
}

void Serve(SOCKET s, char* pBuffer)
{
    int cb = recv(s, pBuffer, static_cast<int>(Protocol::kReceiveBufferSize), 0);
    if (cb <= 0 || !Protocol::IsClientHello(pBuffer, static_cast<size_t>(cb)))
        return;
    if (g_bPeerCheck && !IsPeerAllowed(s))
        return;
    if (!SendAll(s, Protocol::kServerHello, Protocol::kServerHelloLength))
        return;
    cb = recv(s, pBuffer, static_cast<int>(Protocol::kReceiveBufferSize), 0);
    if (cb <= 0 || !Protocol::IsCommandMessage(pBuffer, static_cast<size_t>(cb)))
        return;
    pBuffer[cb] = '\0';
    const Protocol::CCommand cmd = Protocol::ParseCommand(pBuffer + Protocol::kCommandPrefixLength);
    std::string reply(Protocol::kReplyPrefix);
    switch (cmd.kind)
    {
    case Protocol::CommandKind::Pace:
        reply.append(kFixedCan, std::min<size_t>(strlen(kFixedCan), static_cast<size_t>(cmd.canLength)));
        break;
    case Protocol::CommandKind::Cache:
        reply += Protocol::kReplyOk;
        break;
    case Protocol::CommandKind::Invalid:
        return;
    }
    SendAll(s, reply.data(), reply.size());
}

DWORD WINAPI ConnectionThreadProc(LPVOID pvSocket)
{
    CSocket s(reinterpret_cast<SOCKET>(pvSocket));
    std::vector<char> buffer(Protocol::kReceiveBufferSize, '\0');
    Serve(s.Get(), buffer.data());
    shutdown(s.Get(), SD_SEND);
    while (recv(s.Get(), buffer.data(), static_cast<int>(buffer.size()), 0) > 0)
    {
    }
    return 0;
}

bool PublishPort(DWORD dwPort)
{
    CRegKeyHandle key;
    return RegCreateKeyExW(HKEY_CURRENT_USER, kBenchKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                           key.Put(), nullptr) == ERROR_SUCCESS &&
           RegSetValueExW(key.Get(), g_bPeerCheck ? kFloorAccess : kBareAccess, 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&dwPort),
                          sizeof(dwPort)) == ERROR_SUCCESS;
}
}  // namespace

int wmain(int argc, wchar_t** argv)
{
    g_bPeerCheck = argc > 1 && wcscmp(argv[1], L"--peer-check") == 0;
    WSADATA wsaData = {};
    if (WSAStartup(MAKEWORD(2, 2), &wsaData) != 0)
        return 1;
    CSocket listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    int cbAddress = sizeof(address);
    if (!listener || bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.Get(), SOMAXCONN) != 0 ||
        getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &cbAddress) != 0 ||
        !PublishPort(ntohs(address.sin_port)))
        return 1;
    for (;;)
    {
        CSocket s(accept(listener.Get(), nullptr, nullptr));
        if (!s)
        {
            // A connection reset before it was accepted is not the listener's end.
            if (WSAGetLastError() == WSAENOTSOCK || WSAGetLastError() == WSAEINVAL)
                return 1;
            continue;
        }
        HANDLE hThread = CreateThread(nullptr, 0, ConnectionThreadProc, reinterpret_cast<void*>(s.Get()), 0, nullptr);
        if (hThread == nullptr)
            continue;
        // The thread owns the socket from here.
        (void)s.Detach();
        CloseHandle(hThread);
    }
}
