#include "ServiceClient.h"

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Handles.h"
#include "Protocol.h"
#include "SocketHandle.h"
#include "SocketIo.h"

const wchar_t kServiceKey[] = L"Software\\Veskara eID";
const wchar_t kSrvAccess[] = L"SrvAccess";
const wchar_t kBenchKey[] = L"Software\\tavRo bench";
const wchar_t kBareAccess[] = L"BareAccess";

namespace
{
constexpr DWORD kPollMs = 20;
constexpr size_t kTableBufferBytes = 8 * 1024 * 1024;
constexpr DWORD kTimeWaitBatch = 50;
// How long a made connection may take to see its peer's close.
constexpr DWORD kCloseWaitMs = 5000;

sockaddr_in LoopbackAddress(DWORD dwPort)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(dwPort));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    return address;
}

// A blocking connect has no time limit of its own (SYN retries run for minutes); this one has.
bool ConnectWithin(SOCKET s, DWORD dwPort, DWORD dwTimeoutMs)
{
    u_long ulNonBlocking = 1;
    ioctlsocket(s, FIONBIO, &ulNonBlocking);
    const sockaddr_in address = LoopbackAddress(dwPort);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
        WSAGetLastError() != WSAEWOULDBLOCK)
        return false;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval timeout = {static_cast<long>(dwTimeoutMs / 1000), static_cast<long>(dwTimeoutMs % 1000) * 1000};
    if (select(0, nullptr, &writable, &failed, &timeout) != 1 || !FD_ISSET(s, &writable))
        return false;
    u_long ulBlocking = 0;
    ioctlsocket(s, FIONBIO, &ulBlocking);
    const DWORD dwSocketTimeout = dwTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwSocketTimeout), sizeof(dwSocketTimeout));
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwSocketTimeout), sizeof(dwSocketTimeout));
    return true;
}

void CloseAs(CSocket* pSocket, CloseKind close)
{
    if (close == CloseKind::Abortive)
    {
        const linger reset = {1, 0};
        setsockopt(pSocket->Get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof(reset));
    }
    pSocket->Reset();
}

bool Converse(SOCKET s, const std::string& commandText, std::string* pReplyText)
{
    if (!SendAll(s, Protocol::kClientHello, Protocol::kClientHelloLength))
        return false;
    char szHello[Protocol::kServerHelloLength];
    size_t cbHello = 0;
    while (cbHello < sizeof(szHello))
    {
        const int cb = recv(s, szHello + cbHello, static_cast<int>(sizeof(szHello) - cbHello), 0);
        if (cb <= 0)
            return false;
        cbHello += static_cast<size_t>(cb);
    }
    if (memcmp(szHello, Protocol::kServerHello, sizeof(szHello)) != 0)
        return false;
    const std::string command = Protocol::kCommandPrefix + commandText;
    if (!SendAll(s, command.data(), command.size()))
        return false;
    std::string reply;
    char rgchChunk[512];
    for (;;)
    {
        const int cb = recv(s, rgchChunk, sizeof(rgchChunk), 0);
        if (cb == 0)
            break;
        if (cb < 0)
            return false;
        reply.append(rgchChunk, static_cast<size_t>(cb));
    }
    if (reply.compare(0, Protocol::kReplyPrefixLength, Protocol::kReplyPrefix) != 0)
        return false;
    if (pReplyText)
        *pReplyText = reply.substr(Protocol::kReplyPrefixLength);
    return true;
}

struct CAcceptedPair
{
    CSocket client;
    CSocket accepted;
};
}  // namespace

CWinsockSession::CWinsockSession()
{
    WSADATA data = {};
    m_bStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

CWinsockSession::~CWinsockSession()
{
    if (m_bStarted)
        WSACleanup();
}

bool Exchange(DWORD dwPort, const std::string& commandText, CloseKind close, DWORD dwTimeoutMs,
              std::string* pReplyText)
{
    CSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s || !ConnectWithin(s.Get(), dwPort, dwTimeoutMs))
    {
        if (s)
            CloseAs(&s, CloseKind::Abortive);
        return false;
    }
    const bool bReplied = Converse(s.Get(), commandText, pReplyText);
    CloseAs(&s, close);
    return bReplied;
}

bool ReadPort(const wchar_t* pszKey, const wchar_t* pszValue, DWORD* pdwPort)
{
    DWORD dwPort = 0;
    DWORD cb = sizeof(dwPort);
    if (RegGetValueW(HKEY_CURRENT_USER, pszKey, pszValue, RRF_RT_REG_DWORD, nullptr, &dwPort, &cb) != ERROR_SUCCESS ||
        dwPort == 0 || dwPort > 0xFFFF)
        return false;
    *pdwPort = dwPort;
    return true;
}

void DeletePortValue(const wchar_t* pszKey, const wchar_t* pszValue)
{
    CRegKeyHandle key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, pszKey, 0, KEY_SET_VALUE, key.Put()) == ERROR_SUCCESS)
        RegDeleteValueW(key.Get(), pszValue);
}

bool WaitForPort(const wchar_t* pszKey, const wchar_t* pszValue, DWORD dwTimeoutMs, DWORD* pdwPort)
{
    CRegKeyHandle key;
    CKernelHandle changed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    RegCreateKeyExW(HKEY_CURRENT_USER, pszKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_NOTIFY, nullptr,
                    key.Put(), nullptr);
    const ULONGLONG ullDeadline = GetTickCount64() + dwTimeoutMs;
    for (;;)
    {
        if (key && changed)
            RegNotifyChangeKeyValue(key.Get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed.Get(), TRUE);
        if (ReadPort(pszKey, pszValue, pdwPort))
            return true;
        const ULONGLONG ullNow = GetTickCount64();
        if (ullNow >= ullDeadline)
            return false;
        const DWORD dwWait = static_cast<DWORD>(std::min<ULONGLONG>(ullDeadline - ullNow, kPollMs));
        if (changed)
            WaitForSingleObject(changed.Get(), dwWait);
        else
            Sleep(dwWait);
    }
}

bool CountTcpRows(CTcpRows* pRows)
{
    std::vector<BYTE> buffer(kTableBufferBytes);
    ULONG cb = static_cast<ULONG>(buffer.size());
    if (GetTcpTable(reinterpret_cast<MIB_TCPTABLE*>(buffer.data()), &cb, FALSE) != NO_ERROR)
        return false;
    const auto* pTable = reinterpret_cast<const MIB_TCPTABLE*>(buffer.data());
    pRows->cRows = pTable->dwNumEntries;
    pRows->cTimeWait = 0;
    for (DWORD i = 0; i < pTable->dwNumEntries; ++i)
    {
        if (pTable->table[i].dwState == MIB_TCP_STATE_TIME_WAIT)
            ++pRows->cTimeWait;
    }
    return true;
}

double TimeOwnerTableRead()
{
    static std::vector<BYTE> s_buffer(kTableBufferBytes);
    DWORD cb = static_cast<DWORD>(s_buffer.size());
    LARGE_INTEGER start = {}, end = {}, frequency = {};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const DWORD rc = GetExtendedTcpTable(s_buffer.data(), &cb, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    QueryPerformanceCounter(&end);
    if (rc != NO_ERROR)
        return -1;
    return static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

bool AddTimeWaitRows(DWORD cRows)
{
    CSocket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in address = LoopbackAddress(0);
    int cbAddress = sizeof(address);
    if (!listener || bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener.Get(), SOMAXCONN) != 0 ||
        getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &cbAddress) != 0)
        return false;
    const DWORD dwPort = ntohs(address.sin_port);
    while (cRows > 0)
    {
        const DWORD cBatch = std::min(cRows, kTimeWaitBatch);
        std::vector<CAcceptedPair> pairs(cBatch);
        for (CAcceptedPair& pair : pairs)
        {
            pair.client.Reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
            const sockaddr_in target = LoopbackAddress(dwPort);
            if (!pair.client || connect(pair.client.Get(), reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0)
                return false;
            pair.accepted.Reset(accept(listener.Get(), nullptr, nullptr));
            if (!pair.accepted)
                return false;
        }
        // The end that closes first keeps the TIME_WAIT row: here the accepting one, as the service does.
        for (CAcceptedPair& pair : pairs)
            pair.accepted.Reset();
        for (CAcceptedPair& pair : pairs)
        {
            char ch = 0;
            setsockopt(pair.client.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&kCloseWaitMs),
                       sizeof(kCloseWaitMs));
            recv(pair.client.Get(), &ch, 1, 0);
            pair.client.Reset();
        }
        cRows -= cBatch;
    }
    return true;
}
