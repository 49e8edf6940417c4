/*
 * Implements the loopback client: Connect makes a TCP socket, connects without blocking so that
 * the deadline bounds it, then returns the socket to blocking mode with a send timeout of the time
 * left. ReceiveSome waits for data with select, takes one recv and wipes its stack copy. Receive
 * repeats it until enough bytes have come. ExchangeHello uses both ends to check the server's
 * fixed greeting. Every failed step records its Windows Sockets error in m_lastError, which the
 * methods return or expose through LastError(). Connect must succeed before the other calls.
 */
#include "LoopbackClient.h"

#include "Protocol.h"
#include "SecureWipe.h"
#include "SocketIo.h"

#include <ws2tcpip.h>

#include <cstring>

namespace
{
// select rather than WSAPoll: older Windows' WSAPoll never reports a connect that failed. 1 when the
// socket is ready (to write, after a connect: also when the connect failed), 0 at the deadline, -1 on
// an error.
int WaitReady(SOCKET s, bool bWrite, ULONGLONG deadline)
{
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline)
        return 0;
    // E.g. 2500 ms left gives tv_sec 2 and tv_usec 500000.
    const ULONGLONG msLeft = deadline - now;
    timeval timeout = {};
    timeout.tv_sec = static_cast<long>(msLeft / 1000);
    timeout.tv_usec = static_cast<long>((msLeft % 1000) * 1000);
    fd_set ready;
    fd_set failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(s, &ready);
    FD_SET(s, &failed);
    // For a write wait the failure set is watched too, since Windows reports a failed nonblocking
    // connect there and not as writable. Windows ignores select's first argument.
    const int rc =
        bWrite ? select(0, nullptr, &ready, &failed, &timeout) : select(0, &ready, nullptr, nullptr, &timeout);
    return rc > 0 ? 1 : rc;
}
}  // namespace

int CLoopbackClient::Connect(DWORD dwPort, ULONGLONG deadline)
{
    m_socket.Reset(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!m_socket)
        return m_lastError = WSAGetLastError();
    const SOCKET s = m_socket.Get();
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(dwPort));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);

    // A blocking connect has no time limit of its own (SYN retries run for minutes); this one has.
    u_long ulNonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &ulNonBlocking) != 0)
        return m_lastError = WSAGetLastError();
    int error = 0;
    // A nonblocking connect normally fails at once with WSAEWOULDBLOCK while the handshake runs. A
    // connect that succeeds at once leaves error at 0.
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK)
        {
            // Once the socket is ready, SO_ERROR holds the connect's own result, 0 when it
            // succeeded, or WSAECONNREFUSED for example.
            const int ready = WaitReady(s, true, deadline);
            int cbError = sizeof(error);
            if (ready == 0)
                error = WSAETIMEDOUT;
            else if (ready < 0)
                error = WSAGetLastError();
            else if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &cbError) != 0)
                error = WSAGetLastError();
        }
    }
    if (error != 0)
        return m_lastError = error;
    u_long ulBlocking = 0;
    if (ioctlsocket(s, FIONBIO, &ulBlocking) != 0)
        return m_lastError = WSAGetLastError();
    const ULONGLONG now = GetTickCount64();
    // SO_SNDTIMEO treats 0 as no limit, so a deadline already past becomes 1 ms.
    const DWORD dwSendTimeoutMs = now < deadline ? static_cast<DWORD>(deadline - now) : 1;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwSendTimeoutMs), sizeof(dwSendTimeoutMs));
    return m_lastError = 0;
}

bool CLoopbackClient::Send(const char* pData, size_t cbData)
{
    if (SendAll(m_socket.Get(), pData, cbData))
        return true;
    m_lastError = WSAGetLastError();
    return false;
}

ReceiveEnd CLoopbackClient::ReceiveSome(size_t cbMax, ULONGLONG deadline, std::string* pData)
{
    const int ready = WaitReady(m_socket.Get(), false, deadline);
    if (ready <= 0)
    {
        m_lastError = ready == 0 ? WSAETIMEDOUT : WSAGetLastError();
        return ready == 0 ? ReceiveEnd::TimedOut : ReceiveEnd::Failed;
    }
    char chunk[Protocol::kReceiveBufferSize];
    // At most the smaller of cbMax and the local buffer is read, so the caller never gets more
    // bytes than it asked for.
    const int cb = recv(m_socket.Get(), chunk, static_cast<int>(cbMax < sizeof(chunk) ? cbMax : sizeof(chunk)), 0);
    if (cb > 0)
    {
        pData->append(chunk, static_cast<size_t>(cb));
        // The chunk may hold a secret, so the stack copy is wiped once it has been appended.
        SecureWipe(chunk, static_cast<size_t>(cb));
        return ReceiveEnd::Complete;
    }
    // A server that closes without reading what was sent makes the connection end in a reset.
    m_lastError = cb == 0 ? 0 : WSAGetLastError();
    return cb == 0 || m_lastError == WSAECONNRESET || m_lastError == WSAECONNABORTED ? ReceiveEnd::Closed
                                                                                       : ReceiveEnd::Failed;
}

ReceiveEnd CLoopbackClient::Receive(size_t cbWanted, ULONGLONG deadline, std::string* pData)
{
    const size_t cbBefore = pData->size();
    for (;;)
    {
        const size_t cbCame = pData->size() - cbBefore;
        if (cbWanted != 0 && cbCame >= cbWanted)
            return ReceiveEnd::Complete;
        // Each pass asks only for what is still missing: 10 wanted and 4 come gives a request of
        // 6. With cbWanted 0 it reads full buffers until the peer closes, which then returns
        // Closed.
        const ReceiveEnd end = ReceiveSome(cbWanted == 0 ? Protocol::kReceiveBufferSize : cbWanted - cbCame, deadline,
                                           pData);
        if (end != ReceiveEnd::Complete)
            return end;
    }
}

void CLoopbackClient::CloseWithReset()
{
    // Linger on with a zero timeout makes the close send a reset in place of the normal shutdown.
    const linger reset = {1, 0};
    setsockopt(m_socket.Get(), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof(reset));
    m_socket.Reset();
}

HelloEnd ExchangeHello(CLoopbackClient& client, ULONGLONG deadline)
{
    if (!client.Send(Protocol::kClientHello, Protocol::kClientHelloLength))
        return HelloEnd::NotSent;
    std::string hello;
    // Each receive asks only for the rest of the hello, so no byte after it is consumed. Each pass
    // compares the prefix received so far, so a wrong byte ends the exchange at once.
    while (hello.size() < Protocol::kServerHelloLength)
    {
        const ReceiveEnd end = client.ReceiveSome(Protocol::kServerHelloLength - hello.size(), deadline, &hello);
        if (memcmp(hello.data(), Protocol::kServerHello, hello.size()) != 0)
            return HelloEnd::WrongAnswer;
        if (end == ReceiveEnd::Complete)
            continue;
        // A stream that stops after only a part of the hello counts as a wrong answer, not as a
        // timeout or close.
        if (!hello.empty())
            return HelloEnd::WrongAnswer;
        return end == ReceiveEnd::Closed ? HelloEnd::Closed
               : end == ReceiveEnd::TimedOut ? HelloEnd::TimedOut
                                             : HelloEnd::Failed;
    }
    return HelloEnd::Answered;
}
