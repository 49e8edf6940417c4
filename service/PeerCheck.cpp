#include "PeerCheck.h"

#include "DebugLog.h"
#include "Handles.h"
#include "Locks.h"
#include "SocketHandle.h"
#include "Threads.h"

#include <iphlpapi.h>

#include <algorithm>
#include <new>
#include <utility>

namespace
{
// Room for about ten thousand rows, so that a read is one call: where each row's owner is searched for
// (Wine), a buffer found too small costs a whole read.
const size_t kInitialTableBytes = 256 * 1024;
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

// One table read for the whole batch, then the user and session of each owner found. One process often
// holds many of the connections: its identity is read once per batch.
void LookUp(CTcpOwnerTable& table, std::vector<CPeerLookup>* pBatch)
{
    const DWORD dwError = table.Resolve(pBatch->data(), pBatch->size());
    std::vector<std::pair<DWORD, CPeerIdentity>> known;
    for (CPeerLookup& lookup : *pBatch)
    {
        lookup.dwTableError = dwError;
        lookup.verdict = PeerVerdict::PeerUnknown;
        if (dwError != NO_ERROR || lookup.dwPid == 0)
            continue;
        auto it = std::find_if(known.begin(), known.end(), [&](const std::pair<DWORD, CPeerIdentity>& entry) {
            return entry.first == lookup.dwPid;
        });
        if (it == known.end())
            it = known.insert(known.end(), std::make_pair(lookup.dwPid, ReadProcessIdentity(lookup.dwPid)));
        lookup.peer = it->second;
        lookup.verdict = DecidePeer(OwnIdentity(), lookup.peer);
    }
}
}  // namespace

DWORD CTcpOwnerTable::Resolve(CPeerLookup* rgLookups, size_t cLookups)
{
    for (size_t i = 0; i < cLookups; ++i)
        rgLookups[i].dwPid = 0;
    if (cLookups == 0)
        return NO_ERROR;
    if (m_buffer.size() < kInitialTableBytes)
        m_buffer.resize(kInitialTableBytes);

    // Established connections only: a client is established when it is looked up (it has sent its hello
    // and waits for the server's). Listeners and closed connections (TIME_WAIT rows, of which the machine
    // may hold thousands) are left out; where the platform searches each row's owner (Wine), that is
    // the whole of the read's cost that a caller can spare: no class or call narrows the rows by port.
    DWORD rc = ERROR_INSUFFICIENT_BUFFER;
    for (int attempt = 0; attempt < kTableReadAttempts && rc == ERROR_INSUFFICIENT_BUFFER; ++attempt)
    {
        DWORD cbTable = static_cast<DWORD>(m_buffer.size());
        rc = GetExtendedTcpTable(m_buffer.data(), &cbTable, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (rc == ERROR_INSUFFICIENT_BUFFER)
            m_buffer.resize(static_cast<size_t>(cbTable) + cbTable / 4);  // the table may grow meanwhile
    }
    if (rc != NO_ERROR)
        return rc;

    // A client's row: its local end is the peer of our accepted socket, its remote end that socket. All
    // lookups come from one listener, so the rows of other ports are passed over with one comparison.
    const u_short serverPort = rgLookups[0].server.sin_port;
    const MIB_TCPTABLE_OWNER_PID* pTable = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(m_buffer.data());
    for (DWORD iRow = 0; iRow < pTable->dwNumEntries; ++iRow)
    {
        const MIB_TCPROW_OWNER_PID& row = pTable->table[iRow];
        if (static_cast<u_short>(row.dwRemotePort) != serverPort)
            continue;
        for (size_t i = 0; i < cLookups; ++i)
        {
            CPeerLookup& lookup = rgLookups[i];
            if (row.dwLocalAddr == lookup.client.sin_addr.s_addr &&
                static_cast<u_short>(row.dwLocalPort) == lookup.client.sin_port &&
                row.dwRemoteAddr == lookup.server.sin_addr.s_addr &&
                static_cast<u_short>(row.dwRemotePort) == lookup.server.sin_port)
                lookup.dwPid = row.dwOwningPid;
        }
    }
    return NO_ERROR;
}

struct CPeerReader::CShared
{
    // A leaf: nothing else is taken, nothing slow done, while it is held.
    CSrwLock lock;
    CONDITION_VARIABLE workToDo = CONDITION_VARIABLE_INIT;
    bool bStop GUARDED_BY(lock) = false;
    bool bPending GUARDED_BY(lock) = false;  // batch waits for the thread
    bool bReading GUARDED_BY(lock) = false;  // the thread has taken the batch and reads the table
    bool bDone GUARDED_BY(lock) = false;     // batch holds results that the gate has not taken
    std::vector<CPeerLookup> batch GUARDED_BY(lock);
    DWORD dwReadMs GUARDED_BY(lock) = 0;     // how long the read of the finished batch took
    // Set before the thread starts, then only sent on (a send is safe from two threads).
    CSocket wakeSocket;
    // The thread's own.
    CTcpOwnerTable table;
};

bool CPeerReader::Start(const sockaddr_in& gateAddress, sockaddr_in* pReaderAddress)
{
    auto pShared = std::make_shared<CShared>();
    pShared->wakeSocket.Reset(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int cbAddress = sizeof(address);
    u_long bNonBlocking = 1;
    if (!pShared->wakeSocket ||
        bind(pShared->wakeSocket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        connect(pShared->wakeSocket.Get(), reinterpret_cast<const sockaddr*>(&gateAddress), sizeof(gateAddress)) != 0 ||
        getsockname(pShared->wakeSocket.Get(), reinterpret_cast<sockaddr*>(&address), &cbAddress) != 0 ||
        ioctlsocket(pShared->wakeSocket.Get(), FIONBIO, &bNonBlocking) != 0)
    {
        DebugLogF(L"listener: the table reader's wake socket could not be opened (WSA error %d)", WSAGetLastError());
        return false;
    }
    auto* pThreadShare = new (std::nothrow) std::shared_ptr<CShared>(pShared);
    if (pThreadShare == nullptr)
        return false;
    m_thread = StartThread(ThreadProc, pThreadShare);
    if (!m_thread)
    {
        DebugLogF(L"listener: the table reader's thread could not be started (error %lu)", GetLastError());
        delete pThreadShare;
        return false;
    }
    *pReaderAddress = address;
    m_pShared = std::move(pShared);
    return true;
}

void CPeerReader::Stop(DWORD dwWaitMs)
{
    if (!m_pShared)
        return;
    {
        CSrwExclusiveGuard guard(m_pShared->lock);
        m_pShared->bStop = true;
    }
    WakeConditionVariable(&m_pShared->workToDo);
    if (m_thread && WaitForSingleObject(m_thread.Get(), dwWaitMs) != WAIT_OBJECT_0)
        DebugLogF(L"listener: the table reader is still reading; it ends after its read");
    m_thread.Reset();
    m_pShared.reset();
}

bool CPeerReader::Submit(std::vector<CPeerLookup>* pBatch)
{
    {
        CSrwExclusiveGuard guard(m_pShared->lock);
        if (m_pShared->bPending || m_pShared->bReading || m_pShared->bDone)
            return false;
        m_pShared->batch.swap(*pBatch);
        m_pShared->bPending = true;
    }
    WakeConditionVariable(&m_pShared->workToDo);
    return true;
}

bool CPeerReader::TakeResults(std::vector<CPeerLookup>* pResults, DWORD* pdwReadMs)
{
    CSrwExclusiveGuard guard(m_pShared->lock);
    if (!m_pShared->bDone)
        return false;
    *pdwReadMs = m_pShared->dwReadMs;
    pResults->swap(m_pShared->batch);
    m_pShared->batch.clear();
    m_pShared->bDone = false;
    return true;
}

void CPeerReader::WakeGate()
{
    if (m_pShared)
        send(m_pShared->wakeSocket.Get(), "w", 1, 0);
}

DWORD WINAPI CPeerReader::ThreadProc(LPVOID pvShared)
{
    const std::unique_ptr<std::shared_ptr<CShared>> pHeld(static_cast<std::shared_ptr<CShared>*>(pvShared));
    CShared& shared = **pHeld;
    std::vector<CPeerLookup> batch;
    for (;;)
    {
        {
            CSrwExclusiveGuard guard(shared.lock);
            while (!shared.bStop && !shared.bPending)
                shared.lock.SleepOn(shared.workToDo, INFINITE);
            if (shared.bStop)
                return 0;
            batch.swap(shared.batch);
            shared.bPending = false;
            shared.bReading = true;
        }
        const ULONGLONG t0 = GetTickCount64();
        LookUp(shared.table, &batch);
        const DWORD dwReadMs = static_cast<DWORD>(GetTickCount64() - t0);
        {
            CSrwExclusiveGuard guard(shared.lock);
            shared.batch.swap(batch);
            shared.dwReadMs = dwReadMs;
            shared.bReading = false;
            shared.bDone = true;
        }
        batch.clear();
        send(shared.wakeSocket.Get(), "r", 1, 0);
    }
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
