#include "Connection.h"

#include "CanCache.h"
#include "DebugLog.h"
#include "Globals.h"
#include "Handles.h"
#include "PaceRequest.h"
#include "ProductNames.h"
#include "Protocol.h"
#include "SecureWipe.h"
#include "SocketIo.h"
#include "TextConv.h"
#include "Threads.h"

#include <atomic>
#include <new>
#include <vector>

namespace
{
// The service's second UI language beside English (United States): Romanian (ro-RO).
const LANGID kNationalLangId = 0x0418;
const LANGID kEnglishLangId = 0x0409;

// Connections being served: counted up by StartConnection, down by each connection thread as it ends.
std::atomic<long> g_cConnections{0};

bool IsNationalLanguageSelected()
{
    CRegKeyHandle key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, ServiceRegistry::kLanguagesKey, 0, KEY_READ, key.Put()) != ERROR_SUCCESS)
        return false;
    DWORD dwType = 0;
    DWORD dwValue = 0;
    DWORD cbValue = sizeof(dwValue);
    return RegQueryValueExW(key.Get(), ServiceRegistry::kSelected, nullptr, &dwType,
                            reinterpret_cast<BYTE*>(&dwValue), &cbValue) == ERROR_SUCCESS &&
           dwType == REG_DWORD && dwValue == ServiceRegistry::kNationalLanguageSelected;
}

// The dialog runs on this thread, so its language is the thread's. Windows picks resource copies by
// the thread UI language, Wine and older Windows by the thread locale: set both.
void SetThreadLanguage()
{
    static const wchar_t kPreferred[] = L"ro-RO\0en-US\0";  // the literal adds the list's final NUL
    SetThreadPreferredUILanguages(MUI_LANGUAGE_NAME, kPreferred, nullptr);
    const LANGID lang = IsNationalLanguageSelected() ? kNationalLangId : kEnglishLangId;
    SetThreadUILanguage(lang);
    SetThreadLocale(MAKELCID(lang, SORT_DEFAULT));
}

// One receive of up to a buffer's worth, or SOCKET_ERROR when nothing came before the deadline.
int ReceiveBefore(SOCKET s, char* pBuffer, ULONGLONG deadline)
{
    for (;;)
    {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            return SOCKET_ERROR;
        WSAPOLLFD fd = {s, POLLRDNORM, 0};
        const int cReady = WSAPoll(&fd, 1, static_cast<INT>(deadline - now));
        if (cReady < 0)
            return SOCKET_ERROR;
        if (cReady > 0)
            return recv(s, pBuffer, static_cast<int>(Protocol::kReceiveBufferSize), 0);
    }
}

// What a connection thread is handed: the socket, which it owns, and the connection's number.
struct CConnectionStart
{
    SOCKET s = INVALID_SOCKET;
    unsigned long ulConnection = 0;
};

// The prompt and the cache, as commands reach them. The log names the command and the reader only:
// the fields after the reader name (CAN length, failure count, CAN) never reach it.
class CServiceTarget final : public Protocol::CCommandTarget
{
public:
    explicit CServiceTarget(unsigned long ulConnection) : m_ulConnection(ulConnection) {}

    bool Pace(const char* pszReader, int canLength, int failureCount, char* buffer, int bufferSize) override
    {
        m_bReached = true;
        DebugLogF(L"connection %lu: PACE for reader \"%ls\"", m_ulConnection, AnsiToWide(pszReader).c_str());
        return AnswerPace(pszReader, canLength, failureCount, buffer, bufferSize, m_ulConnection);
    }

    bool Cache(const char* pszReader, const char* pszCan) override
    {
        m_bReached = true;
        DebugLogF(L"connection %lu: CACHE for reader \"%ls\"", m_ulConnection, AnsiToWide(pszReader).c_str());
        const bool bKept = StoreCan(pszReader, pszCan);
        DebugLogF(L"connection %lu: CACHE %ls", m_ulConnection, bKept ? L"stored" : L"not kept, no reply");
        return bKept;
    }

    // False when the command was not understood: neither operation was asked for.
    bool Reached() const { return m_bReached; }

private:
    const unsigned long m_ulConnection;
    bool m_bReached = false;
};

void LogNoCommand(unsigned long ulConnection, int cb, ULONGLONG deadline)
{
    if (cb == 0)
        DebugLogF(L"connection %lu: closed by the client before its command", ulConnection);
    else if (GetTickCount64() >= deadline)
        DebugLogF(L"connection %lu: no command within %lu ms", ulConnection, kClientWaitMs);
    else
        DebugLogF(L"connection %lu: receive failed before the command (WSA error %d)", ulConnection,
                  WSAGetLastError());
}

// The client hello has been received and accepted already. pBuffer holds kReceiveBufferSize bytes.
void Serve(SOCKET s, unsigned long ulConnection, char* pBuffer)
{
    if (!SendAll(s, Protocol::kServerHello, Protocol::kServerHelloLength))
    {
        DebugLogF(L"connection %lu: the server hello could not be sent (WSA error %d)", ulConnection,
                  WSAGetLastError());
        return;
    }

    const ULONGLONG deadline = GetTickCount64() + kClientWaitMs;
    const int cb = ReceiveBefore(s, pBuffer, deadline);
    if (cb <= 0)
    {
        LogNoCommand(ulConnection, cb, deadline);
        return;
    }
    CServiceTarget target(ulConnection);
    std::vector<char> reply;
    const bool bReply = Protocol::AnswerCommand(pBuffer, static_cast<size_t>(cb), target, &reply);
    if (!target.Reached())
        DebugLogF(L"connection %lu: command not understood (%d bytes), no reply", ulConnection, cb);
    if (bReply && !SendAll(s, reply.data(), reply.size()))
        DebugLogF(L"connection %lu: the reply could not be sent (WSA error %d)", ulConnection, WSAGetLastError());
    if (!reply.empty())
        SecureWipe(reply.data(), reply.size());
}

// Everything after the client hello, then the ending; the socket is closed on return.
void ServeConnection(const CSocket s, unsigned long ulConnection)
{
    SetThreadLanguage();

    // The gate read the hello without blocking; from here every wait has its own deadline.
    u_long bNonBlocking = 0;
    ioctlsocket(s.Get(), FIONBIO, &bNonBlocking);
    const DWORD dwSendTimeout = kClientWaitMs;
    setsockopt(s.Get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwSendTimeout),
               sizeof(dwSendTimeout));

    std::vector<char> buffer(Protocol::kReceiveBufferSize, '\0');
    Serve(s.Get(), ulConnection, buffer.data());

    SecureWipe(buffer.data(), buffer.size());
    shutdown(s.Get(), SD_SEND);
    const ULONGLONG drainDeadline = GetTickCount64() + kClientWaitMs;
    while (ReceiveBefore(s.Get(), buffer.data(), drainDeadline) > 0)
    {
    }
    SecureWipe(buffer.data(), buffer.size());
}

// Thread routine of one connection; its parameter is a CConnectionStart (new), which the thread owns.
DWORD WINAPI ConnectionThreadProc(LPVOID pvStart)
{
    const CConnectionStart start = *static_cast<CConnectionStart*>(pvStart);
    delete static_cast<CConnectionStart*>(pvStart);
    ServeConnection(CSocket(start.s), start.ulConnection);
    --g_cConnections;
    return 0;
}
}  // namespace

bool StartConnection(CSocket& socket, unsigned long ulConnection)
{
    if (++g_cConnections > kMaxConnections)
    {
        --g_cConnections;
        DebugLogF(L"connection %lu: closed, %ld connections are being served already", ulConnection,
                  kMaxConnections);
        return false;
    }
    CConnectionStart* pStart = new (std::nothrow) CConnectionStart;
    if (pStart == nullptr)
    {
        --g_cConnections;
        DebugLogF(L"connection %lu: closed, out of memory", ulConnection);
        return false;
    }
    pStart->s = socket.Get();
    pStart->ulConnection = ulConnection;
    if (!StartDetachedThread(ConnectionThreadProc, pStart))
    {
        DebugLogF(L"connection %lu: closed, no thread for it (error %lu)", ulConnection, GetLastError());
        delete pStart;
        --g_cConnections;
        return false;
    }
    static_cast<void>(socket.Detach());  // the thread closes it
    return true;
}
