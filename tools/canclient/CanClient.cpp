// canclient: sends one command to the CAN prompt service and prints the reply text.
//   canclient PACE "Reader 0" 6 0      canclient CACHE "Reader 0" 123456
// The words are joined with '#'. Exit code 0 when a reply came, 1 when the conversation failed,
// 2 for bad arguments.
#include "Protocol.h"
#include "SecureWipe.h"
#include "ServiceRegistry.h"
#include "SocketHandle.h"
#include "SocketIo.h"
#include "TextConv.h"

#include <ws2tcpip.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace
{
class CWinsock
{
public:
    CWinsock() { m_bStarted = WSAStartup(MAKEWORD(2, 2), &m_data) == 0; }
    ~CWinsock()
    {
        if (m_bStarted)
            WSACleanup();
    }
    bool Started() const { return m_bStarted; }

private:
    WSADATA m_data = {};
    bool m_bStarted = false;
};

int Fail(const char* pszMessage)
{
    fprintf(stderr, "canclient: %s\n", pszMessage);
    return 1;
}

bool ReadPort(DWORD* pdwPort)
{
    DWORD cb = sizeof(*pdwPort);
    return RegGetValueW(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, ServiceRegistry::kSrvAccess,
                        RRF_RT_REG_DWORD, nullptr, pdwPort, &cb) == ERROR_SUCCESS &&
           *pdwPort > 0 && *pdwPort <= 0xFFFF;
}
}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
    {
        fprintf(stderr, "usage: canclient <command> [<field>...]   e.g. canclient PACE \"Reader 0\" 6 0\n");
        return 2;
    }
    // Reader names travel in the ANSI code page, as PC/SC's 8-bit calls take them.
    std::string message(Protocol::kCommandPrefix);
    for (int i = 1; i < argc; ++i)
    {
        if (i > 1)
            message += '#';
        message += WideToAnsi(argv[i]);
    }

    DWORD dwPort = 0;
    if (!ReadPort(&dwPort))
        return Fail("the service is not running (no SrvAccess)");

    CWinsock winsock;
    if (!winsock.Started())
        return Fail("Winsock cannot start");
    CSocket s(socket(AF_INET, SOCK_STREAM, 0));
    if (!s)
        return Fail("no socket");
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(dwPort));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (connect(s.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return Fail("cannot connect to the service");

    if (!SendAll(s.Get(), Protocol::kClientHello, Protocol::kClientHelloLength))
        return Fail("the hello could not be sent");
    char hello[Protocol::kServerHelloLength] = {};
    size_t cbHello = 0;
    while (cbHello < sizeof(hello))
    {
        const int cb = recv(s.Get(), hello + cbHello, static_cast<int>(sizeof(hello) - cbHello), 0);
        if (cb <= 0)
            return Fail("the service closed the connection without a hello");
        cbHello += static_cast<size_t>(cb);
    }
    if (memcmp(hello, Protocol::kServerHello, sizeof(hello)) != 0)
        return Fail("unexpected server hello");

    if (!SendAll(s.Get(), message.data(), message.size()))
        return Fail("the command could not be sent");

    std::vector<char> reply;
    char chunk[4096];
    for (;;)
    {
        const int cb = recv(s.Get(), chunk, sizeof(chunk), 0);
        if (cb <= 0)
            break;
        reply.insert(reply.end(), chunk, chunk + cb);
    }
    SecureWipe(chunk, sizeof(chunk));

    int rc = 0;
    // The reply goes out byte for byte (a CAN is UTF-8), with a plain line feed after it.
    _setmode(_fileno(stdout), _O_BINARY);
    if (reply.size() >= Protocol::kReplyPrefixLength &&
        memcmp(reply.data(), Protocol::kReplyPrefix, Protocol::kReplyPrefixLength) == 0)
    {
        fwrite(reply.data() + Protocol::kReplyPrefixLength, 1, reply.size() - Protocol::kReplyPrefixLength, stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
    else
    {
        rc = Fail("the service closed the connection without a reply");
    }
    if (!reply.empty())
        SecureWipe(reply.data(), reply.size());
    return rc;
}
