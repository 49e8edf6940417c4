/*
 * Opens loopback TCP connections to m_dwPort on a thread started by the constructor, until Stop is
 * called. Run keeps at most m_cMaxOpen sockets in a vector used as a ring and counts each
 * connection made in m_cMade. Stop sets m_bStop, joins the thread and returns that count, which is
 * read only after the join.
 */
#include "ConnectionFlood.h"

#include "SocketHandle.h"

#include <ws2tcpip.h>

#include <string>
#include <utility>
#include <vector>

CConnectionFlood::CConnectionFlood(DWORD dwPort, size_t cMaxOpen, FloodSpeech speech)
    : m_dwPort(dwPort), m_cMaxOpen(cMaxOpen), m_speech(speech)
{
    m_thread.Reset(CreateThread(nullptr, 0, ThreadProc, this, 0, nullptr));
}

size_t CConnectionFlood::Stop()
{
    m_bStop = true;
    if (m_thread)
        WaitForSingleObject(m_thread.Get(), INFINITE);
    // Emptying the handle makes a second Stop, such as the destructor's, skip the wait.
    m_thread.Reset();
    return m_cMade;
}

DWORD WINAPI CConnectionFlood::ThreadProc(LPVOID pvThis)
{
    static_cast<CConnectionFlood*>(pvThis)->Run();
    return 0;
}

void CConnectionFlood::Run()
{
    const std::string kHello = "tavROUI Client Hello";
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(m_dwPort));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    std::vector<CSocket> open;  // a ring: the oldest at next
    size_t next = 0;
    while (!m_bStop)
    {
        CSocket s(socket(AF_INET, SOCK_STREAM, 0));
        // Not blocking: a connect that a full backlog holds up is given up after a moment.
        u_long bNonBlocking = 1;
        if (!s || ioctlsocket(s.Get(), FIONBIO, &bNonBlocking) != 0)
            continue;
        if (connect(s.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        {
            WSAPOLLFD fd = {s.Get(), POLLWRNORM, 0};
            int err = 0;
            int cbErr = sizeof(err);
            // The connect must report WSAEWOULDBLOCK, turn writable within 100 ms and leave
            // SO_ERROR at 0; otherwise the socket is dropped and not counted.
            if (WSAGetLastError() != WSAEWOULDBLOCK || WSAPoll(&fd, 1, 100) != 1 ||
                getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &cbErr) != 0 || err != 0)
                continue;
        }
        if (m_speech == FloodSpeech::ZeroLengthSend)
            send(s.Get(), "", 0, 0);
        else if (m_speech == FloodSpeech::Hello)
            send(s.Get(), kHello.data(), static_cast<int>(kHello.size()), 0);
        ++m_cMade;
        if (open.size() < m_cMaxOpen)
            open.push_back(std::move(s));
        else
        {
            // With cMaxOpen 3, slots 0 to 2 fill first, then new sockets take slot 0, 1, 2, 0 in
            // turn.
            open[next] = std::move(s);
            next = (next + 1) % m_cMaxOpen;
        }
        if (m_speech != FloodSpeech::Hello || open.size() < m_cMaxOpen)
            continue;
        // The next slot to fill is one the service has closed.
        while (!m_bStop)
        {
            WSAPOLLFD fd = {open[next].Get(), POLLRDNORM, 0};
            char chunk[64];
            // A readable socket whose recv returns 0 or less is one the service closed, so next
            // stays on it. One that is not readable within 50 ms moves next on.
            if (WSAPoll(&fd, 1, 50) == 1 && recv(open[next].Get(), chunk, sizeof(chunk), 0) <= 0)
                break;
            if (fd.revents == 0)
                next = (next + 1) % m_cMaxOpen;
        }
    }
}
