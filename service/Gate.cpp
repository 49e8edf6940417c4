#include "Gate.h"

#include "Connection.h"
#include "DebugLog.h"
#include "EventLog.h"
#include "PeerCheck.h"
#include "Protocol.h"
#include "SecureWipe.h"
#include "SocketIo.h"
#include "Threads.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Connections held at once that have not sent their hello yet. One beyond pushes out the oldest of them.
// A client sends its hello right after its connect, but on a loaded machine it may take a while to be
// scheduled: a flood of N connections a second leaves each one 512 / N seconds for its hello. Each
// connection held also costs two rows in every owner-table read, which Wine searches one by one.
const size_t kMaxUnspoken = 512;
// Connections held at once that have sent a valid hello: waiting for their peer check, or for their
// command. A new one beyond ends the oldest that waits for its command, or else itself.
const size_t kMaxSpoken = 256;
// Connections held at once that are being ended (the client's end of stream is awaited). One beyond
// closes the oldest of them at once.
const size_t kMaxEnding = 256;
// Connections taken from the backlog per round: a quarter of the slots for connections that have not
// spoken, so that each is polled several times before newer ones can push it out. Taking them quickly
// keeps the backlog short: a full one drops every client's SYN, and each connection in it is two
// established rows that every owner-table read searches.
const int kAcceptsPerRound = static_cast<int>(kMaxUnspoken / 4);
// The gate wakes at least this often, to see its stop flag should a wake datagram be lost.
const DWORD kMaxPollMs = 1000;
// A client whose owner one read did not show is looked up in one more read.
const int kLookups = 2;
// After this many failed accepts in a row the listener is left out of the poll for a while (a lack of
// resources, most likely); the connections already held are served meanwhile.
const int kAcceptFailuresBeforePause = 2;
const DWORD kAcceptPauseMs = 100;
// After a poll that failed, the gate waits this long on its wake socket alone.
const DWORD kPollFailurePauseMs = 100;
// Receives per round from one connection that is being ended, so that an endless sender cannot keep
// the thread from the others.
const int kDrainReceivesPerRound = 16;
// Wake datagrams read per round; any number of them means the same.
const int kWakeReadsPerRound = 64;
// How long Stop waits for a table read in flight; a read that takes longer ends on its own.
const DWORD kReaderStopWaitMs = 2000;

enum class GateState
{
    Hello,    // accepted; its hello is awaited until the deadline
    Check,    // the hello was good; its owner is being looked up
    Command,  // the server hello was sent; its command is awaited until the deadline
    Ending,   // sending side shut down; whatever the client still sends is read until it closes
};

struct CGateConnection
{
    CSocket socket;                  // empty once closed or handed to a connection thread
    unsigned long ulConnection = 0;  // the debug log's number for it; rises with each accept
    GateState state = GateState::Hello;
    ULONGLONG deadline = 0;          // when the wait ends (Check: when a failed table read ends it)
    int cLookups = 0;                // Check: table reads that have looked for its owner
    bool bInRead = false;            // Check: part of the read in flight
    sockaddr_in client = {};
};

bool IsSpoken(GateState state)
{
    return state == GateState::Check || state == GateState::Command;
}

void LogPeerVerdict(const CPeerLookup& lookup)
{
    const unsigned long ulConnection = lookup.ulConnection;
    const DWORD dwPid = lookup.dwPid;
    switch (lookup.verdict)
    {
    case PeerVerdict::Allowed:
        DebugLogF(L"connection %lu: client pid %lu, of this user and session", ulConnection, dwPid);
        break;
    case PeerVerdict::SelfUnknown:
        DebugLogF(L"connection %lu: refused, the service cannot read its own user and session", ulConnection);
        break;
    case PeerVerdict::PeerUnknown:
        if (lookup.dwTableError != NO_ERROR)
            DebugLogF(L"connection %lu: refused, the connection table could not be read (error %lu)", ulConnection,
                      lookup.dwTableError);
        else if (dwPid == 0)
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
                  dwPid, lookup.peer.sessionId, OwnIdentity().sessionId);
        break;
    }
}

// A UDP socket on 127.0.0.1 that wakes the gate's poll; its address goes to *pAddress.
CSocket OpenWakeSocket(sockaddr_in* pAddress)
{
    CSocket s(socket(AF_INET, SOCK_DGRAM, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int cbAddress = sizeof(address);
    u_long bNonBlocking = 1;
    if (!s || bind(s.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        getsockname(s.Get(), reinterpret_cast<sockaddr*>(&address), &cbAddress) != 0 ||
        ioctlsocket(s.Get(), FIONBIO, &bNonBlocking) != 0)
        return CSocket();
    *pAddress = address;
    return s;
}
}  // namespace

// The gate thread's state. Everything here is the gate thread's own while it runs, apart from m_bStop.
class CGateLoop
{
public:
    explicit CGateLoop(CSocket listenSocket)
        : m_listenSocket(std::move(listenSocket)), m_buffer(Protocol::kReceiveBufferSize)
    {
    }
    bool Open();
    void Run();
    // Asks the thread to end: it sees the flag when the wake datagram (or the poll's time limit) ends
    // its wait.
    void RequestStop()
    {
        m_bStop = true;
        m_reader.WakeGate();
    }
    void StopReader() { m_reader.Stop(kReaderStopWaitMs); }

private:
    DWORD PollTimeout(ULONGLONG now) const;
    void DrainWake();
    void OnReadable(CGateConnection& connection, ULONGLONG now);
    void OnHello(CGateConnection& connection, ULONGLONG now);
    void OnCommand(CGateConnection& connection, ULONGLONG now);
    void OnEndingData(CGateConnection& connection);
    void AcceptNew(ULONGLONG now);
    bool MakeSpokenRoom(ULONGLONG now);
    void BeginEnding(CGateConnection& connection, ULONGLONG now);
    void TakeLookups(ULONGLONG now);
    void SubmitLookups();
    void ExpireDeadlines(ULONGLONG now);
    void DropClosed();
    size_t Count(bool (*pfnMatch)(GateState)) const;
    CGateConnection* Find(unsigned long ulConnection);

    CSocket m_listenSocket;
    CSocket m_wakeSocket;               // receives the table reader's datagrams, and no one else's
    CPeerReader m_reader;
    std::atomic<bool> m_bStop{false};
    sockaddr_in m_listenAddress = {};   // the server's end of every connection
    std::vector<CGateConnection> m_connections;  // oldest first, so by ulConnection
    std::vector<char> m_buffer;         // one receive; wiped after each use
    std::vector<CPeerLookup> m_lookups; // handed to the reader and back
    ULONGLONG m_acceptResumeAt = 0;
    int m_cAcceptFailures = 0;
    unsigned long m_ulLastConnection = 0;
};

bool CGateLoop::Open()
{
    int cbAddress = sizeof(m_listenAddress);
    if (getsockname(m_listenSocket.Get(), reinterpret_cast<sockaddr*>(&m_listenAddress), &cbAddress) != 0)
    {
        DebugLogF(L"listener: getsockname failed (WSA error %d)", WSAGetLastError());
        return false;
    }
    sockaddr_in gateAddress = {};
    sockaddr_in readerAddress = {};
    m_wakeSocket = OpenWakeSocket(&gateAddress);
    if (!m_wakeSocket)
    {
        DebugLogF(L"listener: the gate's wake socket could not be opened (WSA error %d)", WSAGetLastError());
        return false;
    }
    if (!m_reader.Start(gateAddress, &readerAddress))
        return false;
    // Connected to the reader's socket: datagrams from any other socket are dropped by the stack.
    if (connect(m_wakeSocket.Get(), reinterpret_cast<const sockaddr*>(&readerAddress), sizeof(readerAddress)) != 0)
    {
        DebugLogF(L"listener: the gate's wake socket could not be connected (WSA error %d)", WSAGetLastError());
        m_reader.Stop(INFINITE);  // it has nothing to read yet
        return false;
    }
    return true;
}

void CGateLoop::Run()
{
    std::vector<WSAPOLLFD> fds;
    std::vector<size_t> polled;  // m_connections index of fds[i + cFixed]
    bool bPollFailureTold = false;
    while (!m_bStop)
    {
        ULONGLONG now = GetTickCount64();
        fds.assign(1, WSAPOLLFD{m_wakeSocket.Get(), POLLRDNORM, 0});
        const bool bAccepting = now >= m_acceptResumeAt;
        if (bAccepting)
            fds.push_back(WSAPOLLFD{m_listenSocket.Get(), POLLRDNORM, 0});
        const size_t cFixed = fds.size();
        polled.clear();
        for (size_t i = 0; i < m_connections.size(); ++i)
        {
            if (m_connections[i].state == GateState::Check)
                continue;
            fds.push_back(WSAPOLLFD{m_connections[i].socket.Get(), POLLRDNORM, 0});
            polled.push_back(i);
        }
        const int cReady = WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(PollTimeout(now)));
        if (m_bStop)
            break;
        if (cReady < 0)
        {
            const int wsaError = WSAGetLastError();
            DebugLogF(L"listener: poll of %lu sockets failed (WSA error %d)", static_cast<unsigned long>(fds.size()),
                      wsaError);
            // Told once per run of failures: the event log is no place for one entry per pause.
            if (!bPollFailureTold)
                ReportProgramEvent(EVENT_LISTENER_FAILED, {std::to_wstring(wsaError)});
            bPollFailureTold = true;
            WSAPOLLFD wake = {m_wakeSocket.Get(), POLLRDNORM, 0};
            WSAPoll(&wake, 1, kPollFailurePauseMs);
            continue;
        }
        bPollFailureTold = false;

        now = GetTickCount64();
        if (fds[0].revents != 0)
            DrainWake();
        TakeLookups(now);
        for (size_t i = 0; i < polled.size(); ++i)
        {
            if (fds[i + cFixed].revents != 0)
                OnReadable(m_connections[polled[i]], now);
        }
        if (bAccepting && fds[1].revents != 0)
            AcceptNew(now);
        ExpireDeadlines(GetTickCount64());
        DropClosed();
        SubmitLookups();
    }
}

DWORD CGateLoop::PollTimeout(ULONGLONG now) const
{
    ULONGLONG next = now + kMaxPollMs;
    if (m_acceptResumeAt > now)
        next = std::min(next, m_acceptResumeAt);
    for (const CGateConnection& connection : m_connections)
    {
        if (connection.state != GateState::Check)
            next = std::min(next, connection.deadline);
    }
    return next > now ? static_cast<DWORD>(next - now) : 0;
}

void CGateLoop::DrainWake()
{
    char ch = 0;
    for (int i = 0; i < kWakeReadsPerRound && recv(m_wakeSocket.Get(), &ch, 1, 0) >= 0; ++i)
    {
    }
}

void CGateLoop::OnReadable(CGateConnection& connection, ULONGLONG now)
{
    if (!connection.socket)
        return;  // closed this round to make room
    switch (connection.state)
    {
    case GateState::Hello:
        OnHello(connection, now);
        break;
    case GateState::Command:
        OnCommand(connection, now);
        break;
    case GateState::Ending:
        OnEndingData(connection);
        break;
    case GateState::Check:
        break;
    }
}

void CGateLoop::OnHello(CGateConnection& connection, ULONGLONG now)
{
    const int cb = recv(connection.socket.Get(), m_buffer.data(), static_cast<int>(m_buffer.size()), 0);
    if (cb == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)
        return;
    const bool bHello = cb > 0 && Protocol::IsClientHello(m_buffer.data(), static_cast<size_t>(cb));
    SecureWipe(m_buffer.data(), m_buffer.size());  // a client may have sent its command along
    if (bHello)
    {
        if (!MakeSpokenRoom(now))
        {
            DebugLogF(L"connection %lu: closed, %lu connections wait for their check already", connection.ulConnection,
                      static_cast<unsigned long>(kMaxSpoken));
            BeginEnding(connection, now);
            return;
        }
        connection.state = GateState::Check;
        connection.deadline = now + kClientWaitMs;
        connection.cLookups = 0;
        connection.bInRead = false;
        return;
    }
    if (cb == 0)
    {
        // Nothing to send and nothing more to read: closed at once, without an ending to wait for.
        DebugLogF(L"connection %lu: closed by the client before its hello", connection.ulConnection);
        connection.socket.Reset();
        return;
    }
    if (cb > 0)
        DebugLogF(L"connection %lu: closed, not a client hello (%d bytes)", connection.ulConnection, cb);
    else
        DebugLogF(L"connection %lu: receive failed before the hello (WSA error %d)", connection.ulConnection,
                  WSAGetLastError());
    BeginEnding(connection, now);
}

void CGateLoop::OnCommand(CGateConnection& connection, ULONGLONG now)
{
    const int cb = recv(connection.socket.Get(), m_buffer.data(), static_cast<int>(m_buffer.size()), 0);
    if (cb == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)
        return;
    if (cb > 0 && Protocol::IsCommandMessage(m_buffer.data(), static_cast<size_t>(cb)))
    {
        const bool bStarted =
            StartConnection(connection.socket, connection.ulConnection, m_buffer.data(), static_cast<size_t>(cb));
        SecureWipe(m_buffer.data(), m_buffer.size());
        if (!bStarted)
            BeginEnding(connection, now);
        return;
    }
    SecureWipe(m_buffer.data(), m_buffer.size());
    if (cb > 0)
        DebugLogF(L"connection %lu: command not understood (%d bytes), no reply", connection.ulConnection, cb);
    else if (cb == 0)
        DebugLogF(L"connection %lu: closed by the client before its command", connection.ulConnection);
    else
        DebugLogF(L"connection %lu: receive failed before the command (WSA error %d)", connection.ulConnection,
                  WSAGetLastError());
    BeginEnding(connection, now);
}

void CGateLoop::OnEndingData(CGateConnection& connection)
{
    for (int i = 0; i < kDrainReceivesPerRound; ++i)
    {
        const int cb = recv(connection.socket.Get(), m_buffer.data(), static_cast<int>(m_buffer.size()), 0);
        if (cb > 0)
            continue;
        if (cb == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)
            break;
        connection.socket.Reset();  // the client has closed (or failed): the ending is complete
        break;
    }
    SecureWipe(m_buffer.data(), m_buffer.size());
}

void CGateLoop::AcceptNew(ULONGLONG now)
{
    for (int i = 0; i < kAcceptsPerRound; ++i)
    {
        CGateConnection connection;
        int cbPeer = sizeof(connection.client);
        connection.socket.Reset(
            accept(m_listenSocket.Get(), reinterpret_cast<sockaddr*>(&connection.client), &cbPeer));
        if (!connection.socket)
        {
            if (WSAGetLastError() == WSAEWOULDBLOCK)
                return;
            // One connection that could not be taken (reset before it was accepted, a short lack of
            // resources) is skipped; the service stops accepting only when it stops.
            if (++m_cAcceptFailures >= kAcceptFailuresBeforePause)
            {
                DebugLogF(L"listener: accept failed %d times in a row (WSA error %d), paused for %lu ms",
                          m_cAcceptFailures, WSAGetLastError(), kAcceptPauseMs);
                m_acceptResumeAt = now + kAcceptPauseMs;
                m_cAcceptFailures = 0;
            }
            return;
        }
        m_cAcceptFailures = 0;
        u_long bNonBlocking = 1;
        ioctlsocket(connection.socket.Get(), FIONBIO, &bNonBlocking);
        connection.deadline = now + kClientWaitMs;
        connection.ulConnection = ++m_ulLastConnection;
        DebugLogF(L"connection %lu: accepted from port %u", connection.ulConnection,
                  static_cast<unsigned>(ntohs(connection.client.sin_port)));
        if (Count([](GateState state) { return state == GateState::Hello; }) >= kMaxUnspoken)
        {
            const auto oldest = std::find_if(m_connections.begin(), m_connections.end(), [](const CGateConnection& c) {
                return c.socket && c.state == GateState::Hello;
            });
            DebugLogF(L"connection %lu: closed, %lu connections wait for their hello", oldest->ulConnection,
                      static_cast<unsigned long>(kMaxUnspoken));
            oldest->socket.Reset();
        }
        m_connections.push_back(std::move(connection));
        // A client sends its hello right after its connect, so it is mostly here already (the connection
        // waited in the backlog), as is the end of stream of a connect-and-close flood: read at once,
        // a hello is never pushed out by the connections accepted after it.
        OnHello(m_connections.back(), now);
    }
}

// Room for one more connection that has spoken: when as many as may be wait already, the oldest that
// has been sent the server hello and still holds back its command is ended. False when every one of
// them still waits for its check.
bool CGateLoop::MakeSpokenRoom(ULONGLONG now)
{
    if (Count(IsSpoken) < kMaxSpoken)
        return true;
    const auto oldest = std::find_if(m_connections.begin(), m_connections.end(), [](const CGateConnection& c) {
        return c.socket && c.state == GateState::Command;
    });
    if (oldest == m_connections.end())
        return false;
    DebugLogF(L"connection %lu: closed without its command, %lu connections have spoken", oldest->ulConnection,
              static_cast<unsigned long>(kMaxSpoken));
    BeginEnding(*oldest, now);
    return true;
}

// Ends a connection as every failed request ends: the service's sending side is shut down and the
// client's end of stream is awaited, within the bound.
void CGateLoop::BeginEnding(CGateConnection& connection, ULONGLONG now)
{
    if (Count([](GateState state) { return state == GateState::Ending; }) >= kMaxEnding)
    {
        const auto oldest = std::find_if(m_connections.begin(), m_connections.end(), [](const CGateConnection& c) {
            return c.socket && c.state == GateState::Ending;
        });
        oldest->socket.Reset();
    }
    shutdown(connection.socket.Get(), SD_SEND);
    connection.state = GateState::Ending;
    connection.deadline = now + kClientWaitMs;
}

void CGateLoop::TakeLookups(ULONGLONG now)
{
    DWORD dwReadMs = 0;
    if (!m_reader.TakeResults(&m_lookups, &dwReadMs))
        return;
    const DWORD dwTableError = m_lookups.empty() ? NO_ERROR : m_lookups.front().dwTableError;
    if (dwTableError == NO_ERROR)
        DebugLogF(L"owner table read for %lu connections in %lu ms", static_cast<unsigned long>(m_lookups.size()),
                  dwReadMs);
    else
        // The platform gave up on the table, not on a connection (Wine fails the read while the table grows
        // faster than it can be read): no client whose wait is not over is judged by it; the next read
        // starts at once.
        DebugLogF(L"owner table read for %lu connections failed after %lu ms (error %lu); they wait for the next",
                  static_cast<unsigned long>(m_lookups.size()), dwReadMs, dwTableError);
    for (const CPeerLookup& lookup : m_lookups)
    {
        CGateConnection* pConnection = Find(lookup.ulConnection);
        if (pConnection == nullptr || pConnection->state != GateState::Check)
            continue;  // closed meanwhile
        pConnection->bInRead = false;
        // A read that failed (Wine fails one now and then while the table changes under it) tells nothing:
        // the next one is awaited, until the client's wait is over. A client whose owner the table did
        // not show gets one more read.
        if (lookup.dwTableError != NO_ERROR && now < pConnection->deadline)
            continue;
        if (lookup.dwTableError == NO_ERROR && lookup.dwPid == 0 && ++pConnection->cLookups < kLookups)
            continue;
        LogPeerVerdict(lookup);
        if (lookup.verdict != PeerVerdict::Allowed)
        {
            BeginEnding(*pConnection, now);
            continue;
        }
        // 25 bytes into the empty send buffer of a fresh connection: never a partial send.
        if (!SendAll(pConnection->socket.Get(), Protocol::kServerHello, Protocol::kServerHelloLength))
        {
            DebugLogF(L"connection %lu: the server hello could not be sent (WSA error %d)", lookup.ulConnection,
                      WSAGetLastError());
            BeginEnding(*pConnection, now);
            continue;
        }
        pConnection->state = GateState::Command;
        pConnection->deadline = now + kCommandWaitMs;
    }
    m_lookups.clear();
}

// Every connection that waits for its check and is not part of the read in flight goes into the next
// read, started as soon as none is in flight.
void CGateLoop::SubmitLookups()
{
    m_lookups.clear();
    for (CGateConnection& connection : m_connections)
    {
        if (!connection.socket || connection.state != GateState::Check || connection.bInRead)
            continue;
        CPeerLookup lookup;
        lookup.ulConnection = connection.ulConnection;
        lookup.client = connection.client;
        lookup.server = m_listenAddress;
        m_lookups.push_back(lookup);
    }
    if (m_lookups.empty())
        return;
    if (!m_reader.Submit(&m_lookups))
    {
        m_lookups.clear();  // the reader is still busy: the next round tries again
        return;
    }
    for (CGateConnection& connection : m_connections)
    {
        if (connection.socket && connection.state == GateState::Check)
            connection.bInRead = true;
    }
}

void CGateLoop::ExpireDeadlines(ULONGLONG now)
{
    for (CGateConnection& connection : m_connections)
    {
        if (!connection.socket || connection.state == GateState::Check || connection.deadline > now)
            continue;
        switch (connection.state)
        {
        case GateState::Hello:
            DebugLogF(L"connection %lu: closed, no hello within %lu ms", connection.ulConnection, kClientWaitMs);
            BeginEnding(connection, now);
            break;
        case GateState::Command:
            DebugLogF(L"connection %lu: no command within %lu ms", connection.ulConnection, kCommandWaitMs);
            BeginEnding(connection, now);
            break;
        case GateState::Ending:
            DebugLogF(L"connection %lu: the client did not end its side within %lu ms", connection.ulConnection,
                      kClientWaitMs);
            connection.socket.Reset();
            break;
        case GateState::Check:
            break;
        }
    }
}

void CGateLoop::DropClosed()
{
    m_connections.erase(std::remove_if(m_connections.begin(), m_connections.end(),
                                       [](const CGateConnection& connection) { return !connection.socket; }),
                        m_connections.end());
}

size_t CGateLoop::Count(bool (*pfnMatch)(GateState)) const
{
    return static_cast<size_t>(
        std::count_if(m_connections.begin(), m_connections.end(),
                      [pfnMatch](const CGateConnection& c) { return c.socket && pfnMatch(c.state); }));
}

CGateConnection* CGateLoop::Find(unsigned long ulConnection)
{
    const auto it = std::lower_bound(
        m_connections.begin(), m_connections.end(), ulConnection,
        [](const CGateConnection& connection, unsigned long ul) { return connection.ulConnection < ul; });
    return it != m_connections.end() && it->ulConnection == ulConnection && it->socket ? &*it : nullptr;
}

CGate::CGate() = default;

CGate::~CGate()
{
    Stop();
}

bool CGate::Start(CSocket listenSocket)
{
    auto pLoop = std::make_unique<CGateLoop>(std::move(listenSocket));
    if (!pLoop->Open())
        return false;
    m_thread = StartThread(ThreadProc, pLoop.get());
    if (!m_thread)
    {
        const DWORD dwError = GetLastError();
        DebugLogF(L"listener: the accept thread could not be started (error %lu)", dwError);
        ReportProgramEvent(EVENT_LISTENER_NOT_STARTED, {L"CreateThread", std::to_wstring(dwError)});
        pLoop->StopReader();
        return false;
    }
    m_pLoop = std::move(pLoop);
    return true;
}

void CGate::Stop()
{
    if (!m_pLoop)
        return;
    m_pLoop->RequestStop();
    WaitThreadAndClose(std::move(m_thread));
    m_pLoop->StopReader();
    m_pLoop.reset();  // closes the listening socket and every connection the gate held
}

DWORD WINAPI CGate::ThreadProc(LPVOID pvLoop)
{
    static_cast<CGateLoop*>(pvLoop)->Run();
    return 0;
}
