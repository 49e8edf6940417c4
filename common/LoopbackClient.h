#pragma once
// A client of a server on 127.0.0.1, as the CAN prompt service's clients (canclient, tavrodiag, the
// bench, the tests) talk to it: a connect bounded in time, receives with a deadline, the hello
// exchange. Deadlines are GetTickCount64 values.
#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <string>

#include "SocketHandle.h"

// Windows Sockets, started for the lifetime of a scope.
class CWinsockSession
{
public:
    CWinsockSession() { m_rc = WSAStartup(MAKEWORD(2, 2), &m_data); }
    ~CWinsockSession()
    {
        if (m_rc == 0)
            WSACleanup();
    }
    CWinsockSession(const CWinsockSession&) = delete;
    CWinsockSession& operator=(const CWinsockSession&) = delete;
    bool IsStarted() const { return m_rc == 0; }
    // 0 once started; otherwise WSAStartup's error.
    int Result() const { return m_rc; }

private:
    WSADATA m_data = {};
    int m_rc = 0;
};

enum class ReceiveEnd
{
    Complete,  // the bytes asked for came
    Closed,    // the peer ended the stream, or reset the connection
    TimedOut,
    Failed,    // another error: LastError()
};

// One connection, owned by the object and closed by its destruction.
class CLoopbackClient
{
public:
    // Connects to 127.0.0.1:dwPort before the deadline. 0 when connected; WSAETIMEDOUT when the
    // deadline came first; otherwise the Windows Sockets error (WSAECONNREFUSED: nothing listens).
    // The time left is also the bound of each later send.
    int Connect(DWORD dwPort, ULONGLONG deadline);
    // Sends all the bytes; false on an error (LastError()).
    bool Send(const char* pData, size_t cbData);
    bool Send(const std::string& data) { return Send(data.data(), data.size()); }
    // Appends what comes to *pData until cbWanted bytes have come in all (0: until the peer ends the
    // stream), the peer closes, or the deadline. The caller wipes *pData when it may hold a secret.
    ReceiveEnd Receive(size_t cbWanted, ULONGLONG deadline, std::string* pData);
    // One receive of at most cbMax bytes, appended to *pData: Complete when any came.
    ReceiveEnd ReceiveSome(size_t cbMax, ULONGLONG deadline, std::string* pData);
    // The error of the failed step.
    int LastError() const { return m_lastError; }
    // Closes with a reset, which leaves no TIME_WAIT row behind.
    void CloseWithReset();
    SOCKET Get() const { return m_socket.Get(); }

private:
    CSocket m_socket;
    int m_lastError = 0;
};

enum class HelloEnd
{
    Answered,     // the server hello came, complete
    WrongAnswer,  // other bytes came, or only a part of the hello
    Closed,       // the server ended the connection before a byte of its answer
    TimedOut,     // no byte of an answer before the deadline
    NotSent,      // the client hello could not be sent (LastError())
    Failed,       // another error while receiving (LastError())
};

// Sends the client hello and reads the server hello, stopping at the first byte that differs.
HelloEnd ExchangeHello(CLoopbackClient& client, ULONGLONG deadline);
