/*
 * Speaks the service's protocol as a Windows client over loopback, reads and waits for the ports
 * that servers publish in the registry, and measures and grows the IPv4 TCP table that the peer
 * check reads. Exchange drives one whole conversation through CLoopbackClient. WaitForPort repeats
 * ReadPort, woken by a registry change event, so a caller can wait for a server to publish its
 * port. CountTcpRows, TimeOwnerTableRead and AddTimeWaitRows let a figure see the table, time a
 * read of it and enlarge it. The only state kept between calls is the static buffer of
 * TimeOwnerTableRead.
 */
#include "ServiceClient.h"

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Handles.h"
#include "LoopbackClient.h"
#include "Protocol.h"
#include "SocketHandle.h"

const wchar_t kBenchKey[] = L"Software\\tavRo bench";
const wchar_t kBareAccess[] = L"BareAccess";

namespace
{
// Longest single wait in WaitForPort, so the deadline is checked at least this often even when no
// change notification arrives.
constexpr DWORD kPollMs = 20;
// Room for the whole table in one call: a table that needs more makes the table reads fail, with
// no retry using a larger buffer.
constexpr size_t kTableBufferBytes = 8 * 1024 * 1024;
// Connections made before any is closed; at most twice this many sockets, plus the listener, are
// open at once.
constexpr DWORD kTimeWaitBatch = 50;
// How long a made connection may take to see its peer's close.
constexpr DWORD kCloseWaitMs = 5000;

// Port 0 lets bind pick any free port, as AddTimeWaitRows does for its listener.
sockaddr_in LoopbackAddress(DWORD dwPort)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(dwPort));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    return address;
}

// Both ends of one connection, kept together so a batch can close every accepted end before any
// client end.
struct CAcceptedPair
{
    CSocket client;
    CSocket accepted;
};
}  // namespace

bool Exchange(DWORD dwPort, const std::string& commandText, CloseKind close, DWORD dwTimeoutMs,
              std::string* pReplyText)
{
    CLoopbackClient client;
    std::string reply;
    // Each step gets its own deadline, taken when that step begins, so a whole exchange may take
    // up to about three times dwTimeoutMs. The reply counts only when the server closed its end
    // after it and it starts with the reply prefix; a reply shorter than the prefix fails the
    // compare.
    const bool bReplied = client.Connect(dwPort, GetTickCount64() + dwTimeoutMs) == 0 &&
                          ExchangeHello(client, GetTickCount64() + dwTimeoutMs) == HelloEnd::Answered &&
                          client.Send(Protocol::kCommandPrefix + commandText) &&
                          client.Receive(0, GetTickCount64() + dwTimeoutMs, &reply) == ReceiveEnd::Closed &&
                          reply.compare(0, Protocol::kReplyPrefixLength, Protocol::kReplyPrefix) == 0;
    if (bReplied && pReplyText)
        *pReplyText = reply.substr(Protocol::kReplyPrefixLength);
    // A failed exchange always ends with a reset; a graceful success is left to the client's own
    // close.
    if (!bReplied || close == CloseKind::Abortive)
        client.CloseWithReset();
    return bReplied;
}

bool ReadPort(const wchar_t* pszKey, const wchar_t* pszValue, DWORD* pdwPort)
{
    DWORD dwPort = 0;
    DWORD cb = sizeof(dwPort);
    // Only a REG_DWORD from 1 to 65535 counts; in every other case *pdwPort is left as it was.
    if (RegGetValueW(HKEY_CURRENT_USER, pszKey, pszValue, RRF_RT_REG_DWORD, nullptr, &dwPort, &cb) != ERROR_SUCCESS ||
        dwPort == 0 || dwPort > 0xFFFF)
        return false;
    *pdwPort = dwPort;
    return true;
}

void DeletePortValue(const wchar_t* pszKey, const wchar_t* pszValue)
{
    CRegKeyHandle key;
    // A missing key or value is not an error: nothing is reported either way.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, pszKey, 0, KEY_SET_VALUE, key.Put()) == ERROR_SUCCESS)
        RegDeleteValueW(key.Get(), pszValue);
}

bool WaitForPort(const wchar_t* pszKey, const wchar_t* pszValue, DWORD dwTimeoutMs, DWORD* pdwPort)
{
    CRegKeyHandle key;
    CKernelHandle changed(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    // The key is created if absent so there is something to watch before the server publishes; if
    // that fails the event is never armed, each wait runs to its timeout and the loop is plain
    // polling.
    RegCreateKeyExW(HKEY_CURRENT_USER, pszKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_NOTIFY, nullptr,
                    key.Put(), nullptr);
    const ULONGLONG ullDeadline = GetTickCount64() + dwTimeoutMs;
    for (;;)
    {
        // Arming before the read means a value written just after the read still signals the event
        // and ends the wait early.
        if (key && changed)
            RegNotifyChangeKeyValue(key.Get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, changed.Get(), TRUE);
        if (ReadPort(pszKey, pszValue, pdwPort))
            return true;
        const ULONGLONG ullNow = GetTickCount64();
        if (ullNow >= ullDeadline)
            return false;
        // With 35 ms left the wait is 20 ms; with 7 ms left it is 7 ms, so the last wait ends at
        // the deadline.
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
    // FALSE asks for the rows unsorted; only counts are taken, so their order does not matter.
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
    // Static so the allocation is made once and stays outside every timed call.
    static std::vector<BYTE> s_buffer(kTableBufferBytes);
    DWORD cb = static_cast<DWORD>(s_buffer.size());
    LARGE_INTEGER start = {}, end = {}, frequency = {};
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const DWORD rc = GetExtendedTcpTable(s_buffer.data(), &cb, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    QueryPerformanceCounter(&end);
    if (rc != NO_ERROR)
        return -1;
    // Counter ticks to milliseconds: 30000 ticks at a frequency of 10000000 give 3.0 ms.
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
    // The port bind chose, in host byte order, for each client to connect to.
    const DWORD dwPort = ntohs(address.sin_port);
    while (cRows > 0)
    {
        // 120 rows, for example, are made in batches of 50, 50 and 20; a failure returns false
        // with the rows of earlier batches left behind.
        const DWORD cBatch = std::min(cRows, kTimeWaitBatch);
        std::vector<CAcceptedPair> pairs(cBatch);
        for (CAcceptedPair& pair : pairs)
        {
            pair.client.Reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
            const sockaddr_in target = LoopbackAddress(dwPort);
            // A loopback connect completes into the listener's backlog, so it can return before
            // the matching accept below.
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
            // The client waits up to kCloseWaitMs for the accepted end's close before closing
            // itself, so its close answers the peer's instead of racing it and the TIME_WAIT row
            // stays on the accepting side.
            setsockopt(pair.client.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&kCloseWaitMs),
                       sizeof(kCloseWaitMs));
            recv(pair.client.Get(), &ch, 1, 0);
            pair.client.Reset();
        }
        cRows -= cBatch;
    }
    return true;
}
