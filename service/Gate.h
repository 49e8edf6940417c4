#pragma once
// The service's gate: one thread that accepts loopback connections, reads their hellos, has their peers
// checked (the owner table is read beside it, see PeerCheck.h), sends the server hello, reads the
// command and hands each command to a thread of its own (StartConnection). It ends every connection it
// will not serve, all without a thread per connection, and it never waits on anything but its sockets.
//
// What a neighbour can hold is bounded per kind, so that one kind cannot push out another: connections
// that have not spoken yet are dropped oldest first among themselves; a connection that has sent a
// valid hello is never dropped for one that has not, only, once it has been sent the server hello and
// still holds back its command, for another that has spoken.
#include <winsock2.h>
#include <windows.h>

#include "Handles.h"
#include "SocketHandle.h"

#include <atomic>
#include <memory>

class CGateLoop;

class CGate
{
public:
    CGate();
    ~CGate();
    CGate(const CGate&) = delete;
    CGate& operator=(const CGate&) = delete;

    // Takes the listening socket (bound, listening, non-blocking) and starts the gate's thread and its
    // table reader. On false nothing runs and the socket is closed.
    bool Start(CSocket listenSocket);
    // Stops the thread, joins it, then closes the listening socket and every connection the gate holds.
    // Connections already handed to threads of their own are theirs. Does nothing when not started.
    void Stop();

private:
    static DWORD WINAPI ThreadProc(LPVOID pvLoop);

    // The thread's state and sockets, the listening socket among them; the thread works on it until
    // Stop has joined it, and it is destroyed (its sockets closed) only after that.
    std::unique_ptr<CGateLoop> m_pLoop;
    CKernelHandle m_thread;
};
