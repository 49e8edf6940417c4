#include "ProgramCheck.h"

#include "Handles.h"
#include "SocketHandle.h"
#include "SecureWipe.h"
#include "SocketIo.h"

#include <ws2tcpip.h>

#include <cstring>
#include <cwchar>

const wchar_t kServiceKey[] = L"Software\\Veskara eID";
const wchar_t kSrvAccess[] = L"SrvAccess";

namespace
{
const char kClientHello[] = "tavROUI Client Hello";
const char kServerHello[] = "tavROUI Server Hello v1.0";
constexpr size_t kServerHelloLength = sizeof(kServerHello) - 1;
static_assert(kServerHelloLength == 25, "the server hello has 25 bytes on the wire");

class CWinsock
{
public:
    CWinsock() { m_bStarted = WSAStartup(MAKEWORD(2, 2), &m_data) == 0; }
    ~CWinsock()
    {
        if (m_bStarted)
            WSACleanup();
    }
    CWinsock(const CWinsock&) = delete;
    CWinsock& operator=(const CWinsock&) = delete;
    bool Started() const { return m_bStarted; }

private:
    WSADATA m_data = {};
    bool m_bStarted = false;
};

HelloOutcome Outcome(HelloResult result, int wsaError = 0)
{
    HelloOutcome outcome;
    outcome.result = result;
    outcome.wsaError = wsaError;
    return outcome;
}

// A connect bounded in time: non-blocking, then select for the outcome.
int ConnectWithin(SOCKET s, const sockaddr_in& address, DWORD dwTimeoutMs)
{
    u_long ulNonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &ulNonBlocking) != 0)
        return WSAGetLastError();
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        const int error = WSAGetLastError();
        if (error != WSAEWOULDBLOCK)
            return error;
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        FD_SET(s, &failed);
        timeval timeout = {static_cast<long>(dwTimeoutMs / 1000), static_cast<long>((dwTimeoutMs % 1000) * 1000)};
        const int ready = select(0, nullptr, &writable, &failed, &timeout);
        if (ready == 0)
            return WSAETIMEDOUT;
        if (ready < 0)
            return WSAGetLastError();
        int soError = 0;
        int cbError = sizeof(soError);
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &cbError) != 0)
            return WSAGetLastError();
        if (soError != 0)
            return soError;
    }
    u_long ulBlocking = 0;
    return ioctlsocket(s, FIONBIO, &ulBlocking) == 0 ? 0 : WSAGetLastError();
}
}  // namespace

ProgramWindow FindProgramWindow(const wchar_t* pszClass, const wchar_t* pszTitle)
{
    ProgramWindow window;
    // FindWindow looks at this desktop only: a window found belongs to a program of this session.
    HWND hwnd = FindWindowW(pszClass, pszTitle);
    if (hwnd == nullptr)
        return window;
    window.bFound = true;
    GetWindowThreadProcessId(hwnd, &window.dwPid);
    CKernelHandle hProcess(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, window.dwPid));
    FILETIME ftCreated = {};
    FILETIME ftExited = {};
    FILETIME ftKernel = {};
    FILETIME ftUser = {};
    if (hProcess && GetProcessTimes(hProcess.Get(), &ftCreated, &ftExited, &ftKernel, &ftUser))
        window.ullStarted = (static_cast<ULONGLONG>(ftCreated.dwHighDateTime) << 32) | ftCreated.dwLowDateTime;
    return window;
}

PublishedPort ReadPublishedPort()
{
    PublishedPort port;
    CRegKeyHandle hKey;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kServiceKey, 0, KEY_QUERY_VALUE, hKey.Put()) != ERROR_SUCCESS)
        return port;
    DWORD dwType = 0;
    DWORD dwValue = 0;
    DWORD cb = sizeof(dwValue);
    const LONG lResult =
        RegQueryValueExW(hKey.Get(), kSrvAccess, nullptr, &dwType, reinterpret_cast<BYTE*>(&dwValue), &cb);
    if (lResult == ERROR_FILE_NOT_FOUND)
        return port;
    if (lResult != ERROR_SUCCESS || dwType != REG_DWORD || cb != sizeof(DWORD))
    {
        port.state = PortState::WrongType;
        return port;
    }
    // The service writes the port number itself (host byte order).
    port.dwPort = dwValue;
    port.state = dwValue == 0 || dwValue > 0xFFFF ? PortState::OutOfRange : PortState::Published;
    return port;
}

HelloOutcome SayHello(DWORD dwPort, DWORD dwTimeoutMs)
{
    CWinsock winsock;
    if (!winsock.Started())
        return Outcome(HelloResult::Failed, WSAGetLastError());
    CSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s)
        return Outcome(HelloResult::Failed, WSAGetLastError());
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(dwPort));
    if (inet_pton(AF_INET, "127.0.0.1", &address.sin_addr) != 1)
        return Outcome(HelloResult::Failed, WSAGetLastError());

    const ULONGLONG ullStart = GetTickCount64();
    const int connectError = ConnectWithin(s.Get(), address, dwTimeoutMs);
    if (connectError == WSAECONNREFUSED)
        return Outcome(HelloResult::Refused, connectError);
    if (connectError == WSAETIMEDOUT)
        return Outcome(HelloResult::NoAnswer, connectError);
    if (connectError != 0)
        return Outcome(HelloResult::Failed, connectError);

    if (!SendAll(s.Get(), kClientHello, sizeof(kClientHello) - 1))
        return Outcome(HelloResult::Closed, WSAGetLastError());

    HelloOutcome outcome;
    const ULONGLONG ullDeadline = GetTickCount64() + dwTimeoutMs;
    char rgbHello[kServerHelloLength];
    size_t cbHello = 0;
    while (cbHello < sizeof(rgbHello))
    {
        const ULONGLONG ullNow = GetTickCount64();
        if (ullNow >= ullDeadline)
        {
            outcome.result = HelloResult::NoAnswer;
            break;
        }
        const DWORD dwLeft = static_cast<DWORD>(ullDeadline - ullNow);
        setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwLeft), sizeof(dwLeft));
        const int cb = recv(s.Get(), rgbHello + cbHello, static_cast<int>(sizeof(rgbHello) - cbHello), 0);
        if (cb == 0)
        {
            outcome.result = cbHello == 0 ? HelloResult::Closed : HelloResult::WrongAnswer;
            break;
        }
        if (cb < 0)
        {
            outcome.wsaError = WSAGetLastError();
            outcome.result = outcome.wsaError == WSAETIMEDOUT ? HelloResult::NoAnswer
                             : outcome.wsaError == WSAECONNRESET ? HelloResult::Closed
                                                                 : HelloResult::Failed;
            break;
        }
        cbHello += static_cast<size_t>(cb);
        if (memcmp(rgbHello, kServerHello, cbHello) != 0)
        {
            outcome.result = HelloResult::WrongAnswer;
            break;
        }
    }
    if (cbHello == sizeof(rgbHello) && memcmp(rgbHello, kServerHello, sizeof(rgbHello)) == 0)
    {
        outcome.result = HelloResult::Answered;
        outcome.dwAnswerMs = static_cast<DWORD>(GetTickCount64() - ullStart);
    }
    SecureWipe(rgbHello, sizeof(rgbHello));
    // No command follows: our half-close is the end of the conversation for the service.
    shutdown(s.Get(), SD_SEND);
    return outcome;
}
