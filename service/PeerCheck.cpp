#include "PeerCheck.h"

#include "Handles.h"

#include <iphlpapi.h>

namespace
{
// Room for a few thousand rows, so that the first read is usually the only one.
const size_t kInitialTableBytes = 64 * 1024;
const int kTableReadAttempts = 4;

bool ReadTokenIdentity(HANDLE hProcess, CPeerIdentity* pIdentity)
{
    CKernelHandle token;
    if (!OpenProcessToken(hProcess, TOKEN_QUERY, token.Put()))
        return false;
    DWORD cb = 0;
    GetTokenInformation(token.Get(), TokenUser, nullptr, 0, &cb);
    if (cb < sizeof(TOKEN_USER))
        return false;
    std::vector<BYTE> user(cb);
    DWORD dwSession = 0;
    DWORD cbSession = 0;
    if (!GetTokenInformation(token.Get(), TokenUser, user.data(), cb, &cb) ||
        !GetTokenInformation(token.Get(), TokenSessionId, &dwSession, sizeof(dwSession), &cbSession))
        return false;
    const PSID pSid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    if (!IsValidSid(pSid))
        return false;
    const BYTE* pbSid = static_cast<const BYTE*>(pSid);
    pIdentity->userSid.assign(pbSid, pbSid + GetLengthSid(pSid));
    pIdentity->sessionId = dwSession;
    pIdentity->bKnown = true;
    return true;
}
}  // namespace

bool CTcpOwnerTable::Resolve(CPeerQuery* rgQueries, size_t cQueries)
{
    for (size_t i = 0; i < cQueries; ++i)
        rgQueries[i].dwPid = 0;
    if (m_buffer.size() < kInitialTableBytes)
        m_buffer.resize(kInitialTableBytes);

    // Established connections only: a client is established when it is looked up (it has sent its hello
    // and waits for the server's). Leaving out listeners and closed connections (TIME_WAIT rows, of which
    // the machine may hold thousands) also keeps the read cheap where each row's owner is searched for.
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < kTableReadAttempts && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt)
    {
        DWORD cbTable = static_cast<DWORD>(m_buffer.size());
        rc = GetExtendedTcpTable(m_buffer.data(), &cbTable, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER)
            m_buffer.resize(static_cast<size_t>(cbTable) + cbTable / 4);  // the table may grow meanwhile
    }
    if (rc != NO_ERROR)
        return false;

    // A client's row: its local end is the peer of our accepted socket, its remote end that socket.
    const MIB_TCPTABLE_OWNER_PID* pTable = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(m_buffer.data());
    for (DWORD iRow = 0; iRow < pTable->dwNumEntries; ++iRow)
    {
        const MIB_TCPROW_OWNER_PID& row = pTable->table[iRow];
        for (size_t i = 0; i < cQueries; ++i)
        {
            CPeerQuery& query = rgQueries[i];
            if (row.dwLocalAddr == query.client.sin_addr.s_addr &&
                static_cast<u_short>(row.dwLocalPort) == query.client.sin_port &&
                row.dwRemoteAddr == query.server.sin_addr.s_addr &&
                static_cast<u_short>(row.dwRemotePort) == query.server.sin_port)
                query.dwPid = row.dwOwningPid;
        }
    }
    return true;
}

CPeerIdentity ReadProcessIdentity(DWORD dwPid)
{
    CPeerIdentity identity;
    if (dwPid == 0)
        return identity;
    CKernelHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, dwPid));
    if (!process || !ReadTokenIdentity(process.Get(), &identity))
        return CPeerIdentity();
    return identity;
}

const CPeerIdentity& OwnIdentity()
{
    static const CPeerIdentity s_self = [] {
        CPeerIdentity self;
        if (!ReadTokenIdentity(GetCurrentProcess(), &self))
            return CPeerIdentity();
        return self;
    }();
    return s_self;
}
