#include "PeerCheck.h"

#include "Handles.h"

#include <iphlpapi.h>
#include <windows.h>

#include <vector>

namespace
{
// PID of the process that owns the client end of the connection, or 0 when none is known.
DWORD FindPeerPid(SOCKET s)
{
    sockaddr_in peer = {};
    sockaddr_in self = {};
    int cbPeer = sizeof(peer);
    int cbSelf = sizeof(self);
    if (getpeername(s, reinterpret_cast<sockaddr*>(&peer), &cbPeer) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&self), &cbSelf) != 0 || peer.sin_family != AF_INET)
        return 0;

    std::vector<BYTE> table;
    DWORD cbTable = 0;
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    // The table can grow between the size query and the read.
    for (int attempt = 0; attempt < 4 && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt)
    {
        table.resize(cbTable + 4096);
        cbTable = static_cast<DWORD>(table.size());
        rc = GetExtendedTcpTable(table.data(), &cbTable, FALSE, AF_INET, TCP_TABLE_OWNER_PID_ALL, 0);
    }
    if (rc != NO_ERROR)
        return 0;

    // The client's row: its local end is our peer, its remote end is our accepted socket's address.
    const MIB_TCPTABLE_OWNER_PID* pTable = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < pTable->dwNumEntries; ++i)
    {
        const MIB_TCPROW_OWNER_PID& row = pTable->table[i];
        if (row.dwLocalAddr == peer.sin_addr.s_addr && static_cast<u_short>(row.dwLocalPort) == peer.sin_port &&
            row.dwRemoteAddr == self.sin_addr.s_addr && static_cast<u_short>(row.dwRemotePort) == self.sin_port)
            return row.dwOwningPid;
    }
    return 0;
}

struct CTokenIdentity
{
    std::vector<BYTE> user;  // TOKEN_USER
    DWORD dwSessionId = 0;
};

bool ReadTokenIdentity(HANDLE hProcess, CTokenIdentity* pIdentity)
{
    CKernelHandle token;
    if (!OpenProcessToken(hProcess, TOKEN_QUERY, token.Put()))
        return false;
    DWORD cb = 0;
    GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &cb);
    if (cb == 0)
        return false;
    pIdentity->user.resize(cb);
    DWORD cbSession = 0;
    return GetTokenInformation(token.Get(), TokenUser, pIdentity->user.data(), cb, &cb) &&
           GetTokenInformation(token.Get(), TokenSessionId, &pIdentity->dwSessionId, sizeof(DWORD), &cbSession);
}
}  // namespace

bool IsPeerTrusted(SOCKET s)
{
    const DWORD dwPid = FindPeerPid(s);
    if (dwPid == 0)
        return false;

    CKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwPid));
    if (!process)
        return false;
    CTokenIdentity peer;
    CTokenIdentity self;
    if (!ReadTokenIdentity(process.Get(), &peer) || !ReadTokenIdentity(GetCurrentProcess(), &self))
        return false;

    const TOKEN_USER* pPeerUser = reinterpret_cast<const TOKEN_USER*>(peer.user.data());
    const TOKEN_USER* pSelfUser = reinterpret_cast<const TOKEN_USER*>(self.user.data());
    return EqualSid(pPeerUser->User.Sid, pSelfUser->User.Sid) && peer.dwSessionId == self.dwSessionId;
}
