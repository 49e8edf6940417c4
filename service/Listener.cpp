#include "Listener.h"

#include "Connection.h"
#include "DebugLog.h"
#include "EventLog.h"
#include "Gate.h"
#include "Globals.h"
#include "Handles.h"
#include "ProductNames.h"
#include "SocketHandle.h"

#include <ws2tcpip.h>

#include <string>
#include <utility>

namespace
{
// How long the stop waits for commands still being served (a reply being sent, a drain) before Winsock,
// and with it their sockets, goes.
const DWORD kStopWaitMs = 2000;

// Connections the system may hold for the gate until it accepts them. The queue is first in, first
// out: a flood that keeps it full (a connect-and-close loop does) makes a client wait for all of it,
// and the system's own maximum (SOMAXCONN: 4,096 under Wine) took the gate one to two seconds to work
// through. At this length the wait stays a fraction of a second; a burst beyond it has its SYNs sent
// again, mostly the flood's own (a loop that connects one at a time slows down), and a burst of the
// user's own clients is never that large. The platform may shorten it further.
const int kListenBacklog = 512;

// The main thread's: started by StartListener, stopped by StopListener.
CGate g_gate;
bool g_bListening = false;

bool PublishPort(DWORD dwPort)
{
    CRegKeyHandle key;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key.Put(), nullptr);
    if (rc == ERROR_SUCCESS)
        rc = RegSetValueExW(key.Get(), ServiceRegistry::kSrvAccess, 0, REG_DWORD,
                            reinterpret_cast<const BYTE*>(&dwPort), sizeof(dwPort));
    if (rc != ERROR_SUCCESS)
    {
        DebugLogF(L"listener: SrvAccess could not be written (error %ld)", static_cast<long>(rc));
        ReportProgramEvent(EVENT_PORT_NOT_PUBLISHED,
                           {ServiceRegistry::kServiceKey, ServiceRegistry::kSrvAccess, std::to_wstring(rc)});
        return false;
    }
    DebugLogF(L"listening on 127.0.0.1:%lu, published as SrvAccess", dwPort);
    return true;
}

void WithdrawPort()
{
    CRegKeyHandle key;
    LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key.Put(), nullptr);
    if (rc == ERROR_SUCCESS)
        rc = RegDeleteValueW(key.Get(), ServiceRegistry::kSrvAccess);
    if (rc == ERROR_SUCCESS)
        DebugLogF(L"SrvAccess withdrawn");
    else if (rc == ERROR_FILE_NOT_FOUND)
        DebugLogF(L"no SrvAccess to withdraw");
    else
        DebugLogF(L"SrvAccess could not be withdrawn (error %ld)", static_cast<long>(rc));
}

// True when a step of the listener's start succeeded; otherwise the log says which one failed.
bool ListenStep(bool bSucceeded, const wchar_t* pszStep)
{
    if (!bSucceeded)
    {
        const int wsaError = WSAGetLastError();
        DebugLogF(L"listener: %ls failed (WSA error %d)", pszStep, wsaError);
        ReportProgramEvent(EVENT_LISTENER_NOT_STARTED, {pszStep, std::to_wstring(wsaError)});
    }
    return bSucceeded;
}

bool ListenAndPublish(SOCKET s)
{
    // No other socket may bind the same port, not even one that asks to reuse addresses.
    const BOOL bExclusive = TRUE;
    if (!ListenStep(setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&bExclusive),
                               sizeof(bExclusive)) == 0,
                    L"setsockopt(SO_EXCLUSIVEADDRUSE)"))
        return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    if (!ListenStep(inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) == 1, L"inet_pton"))
        return false;
    address.sin_port = 0;
    if (!ListenStep(bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0, L"bind"))
        return false;
    if (!ListenStep(listen(s, kListenBacklog) == 0, L"listen"))
        return false;
    u_long bNonBlocking = 1;
    if (!ListenStep(ioctlsocket(s, FIONBIO, &bNonBlocking) == 0, L"ioctlsocket(FIONBIO)"))
        return false;
    sockaddr_in bound = {};
    int cbBound = sizeof(bound);
    if (!ListenStep(getsockname(s, reinterpret_cast<sockaddr*>(&bound), &cbBound) == 0, L"getsockname"))
        return false;
    return PublishPort(ntohs(bound.sin_port));
}

}  // namespace

bool StartListener()
{
    WSADATA wsaData = {};
    const int rcStartup = WSAStartup(MAKEWORD(2, 2), &wsaData);
    if (rcStartup != 0)
    {
        DebugLogF(L"listener: WSAStartup failed (error %d)", rcStartup);
        ReportProgramEvent(EVENT_LISTENER_NOT_STARTED, {L"WSAStartup", std::to_wstring(rcStartup)});
        return false;
    }
    CSocket listenSocket(socket(AF_INET, SOCK_STREAM, 0));
    if (!ListenStep(listenSocket.IsValid(), L"socket") || !ListenAndPublish(listenSocket.Get()))
    {
        listenSocket.Reset();
        WSACleanup();
        return false;
    }
    if (!g_gate.Start(std::move(listenSocket)))
    {
        // Nobody would ever accept: a failed start, rather than a published port that nobody serves.
        WithdrawPort();
        WSACleanup();
        return false;
    }
    g_bListening = true;
    return true;
}

void StopListener()
{
    DebugLogF(L"stopping");
    g_bStopService = true;
    WithdrawPort();
    if (g_bListening)
    {
        g_gate.Stop();
        g_bListening = false;
        DebugLogF(L"listener closed");
        const long cLeft = WaitForConnectionsToEnd(kStopWaitMs);
        if (cLeft > 0)
            DebugLogF(L"%ld commands still being served after %lu ms", cLeft, kStopWaitMs);
        WSACleanup();
    }
}
