#include "Listener.h"

#include "Connection.h"
#include "DebugLog.h"
#include "EventLog.h"
#include "Globals.h"
#include "Handles.h"
#include "PeerCheck.h"
#include "Protocol.h"
#include "SecureWipe.h"
#include "ServiceRegistry.h"
#include "SocketHandle.h"
#include "Threads.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Connections that the accept thread holds at once while they wait for their hello, for the peer
// check or for their end. A new connection beyond that pushes the oldest one out (one that is being
// ended first), so that a client that has just connected gets its turn however many idle
// connections there are.
const size_t kMaxWaiting = 256;
// Connections taken from the backlog per round, so that the hellos of those already taken are read
// before a burst of newer ones can push them out.
const int kAcceptsPerRound = 32;
// The accept thread wakes at least this often, to see the stop flag.
const DWORD kPollMs = 250;
// A client whose owner the connection table did not show is looked up once more after this pause.
const DWORD kLookupRetryMs = 20;
const int kLookups = 2;
// A failed accept is skipped; after this many in a row the thread pauses before it tries again.
const int kAcceptFailuresBeforePause = 2;
const DWORD kAcceptPauseMs = 100;
// Receives per round from one connection that is being ended, so that an endless sender cannot keep
// the thread from the others.
const int kDrainReceivesPerRound = 16;

// Written by the main thread only: opened by StartListener, closed by StopListener, which then joins
// the accept thread. The accept thread works on the listening socket's value; StopListener sets the
// stop flag before it closes the socket, and the thread sees the flag within kPollMs.
CSocket g_listenSocket;
CKernelHandle g_acceptThread;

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
    // The accept thread takes connections as it gets round to them; a long backlog keeps a burst of
    // connections from making a client's connect wait for its SYN to be sent again.
    if (!ListenStep(listen(s, SOMAXCONN) == 0, L"listen"))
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

enum class WaitState
{
    Hello,      // accepted; its hello is awaited until the deadline
    PeerCheck,  // the hello was good; its owner is looked up (again at retryAt)
    Ending,     // sending side shut down; whatever the client still sends is read until it closes
};

struct CWaiting
{
    CSocket socket;  // empty once closed or handed to a connection thread
    unsigned long ulConnection = 0;  // the debug log's number for it
    WaitState state = WaitState::Hello;
    ULONGLONG deadline = 0;  // Hello: the hello is overdue; Ending: the drain ends
    ULONGLONG retryAt = 0;   // PeerCheck: when to look up the owner
    int cLookups = 0;
    CPeerQuery query;
};

// The accept thread's work: takes new connections, reads their hellos, checks their peers and ends
// the connections it will not serve, all without a thread per connection; a connection that may be
// served goes to a thread of its own (StartConnection).
class CGate
{
public:
    explicit CGate(SOCKET listenSocket) : m_listenSocket(listenSocket), m_buffer(Protocol::kReceiveBufferSize) {}
    void Run();

private:
    DWORD PollTimeout(ULONGLONG now) const;
    void OnReadable(CWaiting& waiting, ULONGLONG now);
    void AcceptNew(ULONGLONG now);
    void MakeRoom();
    void CheckPeers(ULONGLONG now);
    void ExpireDeadlines(ULONGLONG now);
    void DropClosed();

    const SOCKET m_listenSocket;
    sockaddr_in m_listenAddress = {};  // the server's end of every connection
    std::vector<CWaiting> m_waiting;    // oldest first
    std::vector<char> m_buffer;         // one receive; wiped after each use
    CTcpOwnerTable m_table;
    int m_cAcceptFailures = 0;
    unsigned long m_ulLastConnection = 0;
};

void LogPeerVerdict(unsigned long ulConnection, DWORD dwPid, PeerVerdict verdict, const CPeerIdentity& peer)
{
    switch (verdict)
    {
    case PeerVerdict::Allowed:
        DebugLogF(L"connection %lu: client pid %lu, of this user and session", ulConnection, dwPid);
        break;
    case PeerVerdict::SelfUnknown:
        DebugLogF(L"connection %lu: refused, the service cannot read its own user and session", ulConnection);
        break;
    case PeerVerdict::PeerUnknown:
        if (dwPid == 0)
            DebugLogF(L"connection %lu: refused, owner unknown (no Windows process holds the client's end)",
                      ulConnection);
        else
            DebugLogF(L"connection %lu: refused, owner unknown (the user of pid %lu cannot be read)", ulConnection,
                      dwPid);
        break;
    case PeerVerdict::OtherUser:
        DebugLogF(L"connection %lu: refused, pid %lu runs as another user", ulConnection, dwPid);
        break;
    case PeerVerdict::OtherSession:
        DebugLogF(L"connection %lu: refused, pid %lu runs in log-on session %lu, the service in %lu", ulConnection,
                  dwPid, peer.sessionId, OwnIdentity().sessionId);
        break;
    }
}

// Ends a connection as every failed request ends: the service's sending side is shut down and the
// client's end of stream is awaited, within the bound.
void BeginEnding(CWaiting& waiting, ULONGLONG now)
{
    shutdown(waiting.socket.Get(), SD_SEND);
    waiting.state = WaitState::Ending;
    waiting.deadline = now + kClientWaitMs;
}

void CGate::Run()
{
    int cbAddress = sizeof(m_listenAddress);
    getsockname(m_listenSocket, reinterpret_cast<sockaddr*>(&m_listenAddress), &cbAddress);

    std::vector<WSAPOLLFD> fds;
    std::vector<size_t> polled;  // m_waiting index of fds[i + 1]
    bool bPollFailureTold = false;
    while (!g_bStopService)
    {
        fds.assign(1, WSAPOLLFD{m_listenSocket, POLLRDNORM, 0});
        polled.clear();
        for (size_t i = 0; i < m_waiting.size(); ++i)
        {
            if (m_waiting[i].state == WaitState::PeerCheck)
                continue;
            fds.push_back(WSAPOLLFD{m_waiting[i].socket.Get(), POLLRDNORM, 0});
            polled.push_back(i);
        }
        const int cReady = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()),
                                   static_cast<INT>(PollTimeout(GetTickCount64())));
        if (g_bStopService)
            break;
        if (cReady < 0)
        {
            // Told once per run of failures: the event log is no place for one entry per pause.
            if (!bPollFailureTold)
                ReportProgramEvent(EVENT_LISTENER_FAILED, {std::to_wstring(WSAGetLastError())});
            bPollFailureTold = true;
            Sleep(kAcceptPauseMs);  // a lack of resources, most likely: try again shortly
            continue;
        }
        bPollFailureTold = false;

        const ULONGLONG now = GetTickCount64();
        for (size_t i = 0; i < polled.size(); ++i)
        {
            if (fds[i + 1].revents != 0)
                OnReadable(m_waiting[polled[i]], now);
        }
        DropClosed();
        if (fds[0].revents != 0)
            AcceptNew(now);
        CheckPeers(now);
        ExpireDeadlines(GetTickCount64());
        DropClosed();
    }
}

DWORD CGate::PollTimeout(ULONGLONG now) const
{
    ULONGLONG next = now + kPollMs;
    for (const CWaiting& waiting : m_waiting)
        next = std::min(next, waiting.state == WaitState::PeerCheck ? waiting.retryAt : waiting.deadline);
    return next > now ? static_cast<DWORD>(next - now) : 0;
}

void CGate::OnReadable(CWaiting& waiting, ULONGLONG now)
{
    if (waiting.state == WaitState::Hello)
    {
        const int cb = recv(waiting.socket.Get(), m_buffer.data(), static_cast<int>(m_buffer.size()), 0);
        if (cb == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)
            return;
        const bool bHello = cb > 0 && Protocol::IsClientHello(m_buffer.data(), static_cast<size_t>(cb));
        SecureWipe(m_buffer.data(), m_buffer.size());  // a client may have sent its command along
        if (bHello)
        {
            waiting.state = WaitState::PeerCheck;
            waiting.retryAt = now;
            return;
        }
        if (cb > 0)
            DebugLogF(L"connection %lu: closed, not a client hello (%d bytes)", waiting.ulConnection, cb);
        else if (cb == 0)
            DebugLogF(L"connection %lu: closed by the client before its hello", waiting.ulConnection);
        else
            DebugLogF(L"connection %lu: receive failed before the hello (WSA error %d)", waiting.ulConnection,
                      WSAGetLastError());
        BeginEnding(waiting, now);
        return;
    }

    for (int i = 0; i < kDrainReceivesPerRound; ++i)
    {
        const int cb = recv(waiting.socket.Get(), m_buffer.data(), static_cast<int>(m_buffer.size()), 0);
        if (cb > 0)
            continue;
        if (cb == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)
            break;
        waiting.socket.Reset();  // the client has closed (or failed): the ending is complete
        break;
    }
    SecureWipe(m_buffer.data(), m_buffer.size());
}

void CGate::AcceptNew(ULONGLONG now)
{
    for (int i = 0; i < kAcceptsPerRound; ++i)
    {
        CWaiting waiting;
        int cbPeer = sizeof(waiting.query.client);
        waiting.socket.Reset(accept(m_listenSocket, reinterpret_cast<sockaddr*>(&waiting.query.client), &cbPeer));
        if (!waiting.socket)
        {
            if (WSAGetLastError() == WSAEWOULDBLOCK)
                return;
            // One connection that could not be taken (reset before it was accepted, a short lack of
            // resources) is skipped; the service stops accepting only when it stops.
            if (++m_cAcceptFailures >= kAcceptFailuresBeforePause)
                Sleep(kAcceptPauseMs);
            return;
        }
        m_cAcceptFailures = 0;
        u_long bNonBlocking = 1;
        ioctlsocket(waiting.socket.Get(), FIONBIO, &bNonBlocking);
        waiting.query.server = m_listenAddress;
        waiting.deadline = now + kClientWaitMs;
        waiting.ulConnection = ++m_ulLastConnection;
        DebugLogF(L"connection %lu: accepted from port %u", waiting.ulConnection,
                  static_cast<unsigned>(ntohs(waiting.query.client.sin_port)));
        MakeRoom();
        m_waiting.push_back(std::move(waiting));
    }
}

// Closes the oldest connection that is being ended, or else the oldest still waiting for its hello,
// when the gate holds as many as it may.
void CGate::MakeRoom()
{
    if (m_waiting.size() < kMaxWaiting)
        return;
    for (WaitState state : {WaitState::Ending, WaitState::Hello})
    {
        const auto oldest = std::find_if(m_waiting.begin(), m_waiting.end(),
                                         [state](const CWaiting& waiting) { return waiting.state == state; });
        if (oldest != m_waiting.end())
        {
            DebugLogF(L"connection %lu: closed, %lu connections wait already", oldest->ulConnection,
                      static_cast<unsigned long>(kMaxWaiting));
            m_waiting.erase(oldest);
            return;
        }
    }
}

void CGate::CheckPeers(ULONGLONG now)
{
    std::vector<size_t> due;
    for (size_t i = 0; i < m_waiting.size(); ++i)
    {
        if (m_waiting[i].state == WaitState::PeerCheck && m_waiting[i].retryAt <= now)
            due.push_back(i);
    }
    if (due.empty())
        return;

    // One read of the table for every connection that is due.
    std::vector<CPeerQuery> queries;
    for (size_t i : due)
        queries.push_back(m_waiting[i].query);
    m_table.Resolve(queries.data(), queries.size());

    for (size_t k = 0; k < due.size(); ++k)
    {
        CWaiting& waiting = m_waiting[due[k]];
        const DWORD dwPid = queries[k].dwPid;
        if (dwPid == 0 && ++waiting.cLookups < kLookups)
        {
            waiting.retryAt = now + kLookupRetryMs;
            continue;
        }
        CPeerIdentity peer;
        PeerVerdict verdict = PeerVerdict::PeerUnknown;
        if (dwPid != 0)
        {
            peer = ReadProcessIdentity(dwPid);
            verdict = DecidePeer(OwnIdentity(), peer);
        }
        LogPeerVerdict(waiting.ulConnection, dwPid, verdict, peer);
        if (verdict != PeerVerdict::Allowed || !StartConnection(waiting.socket, waiting.ulConnection))
            BeginEnding(waiting, now);
    }
}

void CGate::ExpireDeadlines(ULONGLONG now)
{
    for (CWaiting& waiting : m_waiting)
    {
        if (!waiting.socket || waiting.state == WaitState::PeerCheck || waiting.deadline > now)
            continue;
        if (waiting.state == WaitState::Hello)
        {
            DebugLogF(L"connection %lu: closed, no hello within %lu ms", waiting.ulConnection, kClientWaitMs);
            BeginEnding(waiting, now);
        }
        else
        {
            DebugLogF(L"connection %lu: the client did not end its side within %lu ms", waiting.ulConnection,
                      kClientWaitMs);
            waiting.socket.Reset();
        }
    }
}

void CGate::DropClosed()
{
    m_waiting.erase(std::remove_if(m_waiting.begin(), m_waiting.end(),
                                   [](const CWaiting& waiting) { return !waiting.socket; }),
                    m_waiting.end());
}

DWORD WINAPI AcceptThreadProc(LPVOID)
{
    CGate gate(g_listenSocket.Get());
    gate.Run();
    return 0;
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
    g_listenSocket.Reset(socket(AF_INET, SOCK_STREAM, 0));
    if (!ListenStep(g_listenSocket.IsValid(), L"socket") || !ListenAndPublish(g_listenSocket.Get()))
    {
        g_listenSocket.Reset();
        WSACleanup();
        return false;
    }
    g_acceptThread = StartThread(AcceptThreadProc, nullptr);
    if (!g_acceptThread)
    {
        const DWORD dwError = GetLastError();
        DebugLogF(L"listener: the accept thread could not be started (error %lu)", dwError);
        ReportProgramEvent(EVENT_LISTENER_NOT_STARTED, {L"CreateThread", std::to_wstring(dwError)});
        // Nobody would ever accept: a failed start, rather than a published port that nobody serves.
        WithdrawPort();
        g_listenSocket.Reset();
        WSACleanup();
        return false;
    }
    return true;
}

void StopListener()
{
    DebugLogF(L"stopping");
    g_bStopService = true;
    WithdrawPort();
    if (g_listenSocket)
    {
        g_listenSocket.Reset();
        WaitThreadAndClose(std::move(g_acceptThread));
        WSACleanup();
        DebugLogF(L"listener closed");
    }
}
