#include "Connection.h"

#include "CanCache.h"
#include "DebugLog.h"
#include "Globals.h"
#include "Handles.h"
#include "Locks.h"
#include "PaceRequest.h"
#include "ProductNames.h"
#include "Protocol.h"
#include "RegistryDword.h"
#include "SecureWipe.h"
#include "SocketIo.h"
#include "TextConv.h"
#include "Threads.h"

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

namespace
{
// The service's second UI language beside English (United States): Romanian (ro-RO).
const LANGID kNationalLangId = 0x0418;
const LANGID kEnglishLangId = 0x0409;

// Guards g_cConnections (a leaf: nothing else is taken, nothing slow done, while it is held).
CSrwLock g_connectionsLock;
// Signalled whenever g_cConnections drops to 0.
CONDITION_VARIABLE g_connectionsEnded = CONDITION_VARIABLE_INIT;
// Connections being served: counted up by StartConnection, down by each connection thread as it ends.
long g_cConnections GUARDED_BY(g_connectionsLock) = 0;

void ConnectionEnded()
{
    CSrwExclusiveGuard guard(g_connectionsLock);
    if (--g_cConnections == 0)
        WakeAllConditionVariable(&g_connectionsEnded);
}

bool IsNationalLanguageSelected()
{
    DWORD dwValue = 0;
    return ReadRegistryDword(HKEY_CURRENT_USER, ServiceRegistry::kLanguagesKey, ServiceRegistry::kSelected,
                             &dwValue) == ERROR_SUCCESS &&
           dwValue == ServiceRegistry::kNationalLanguageSelected;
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

// One receive of up to a buffer's worth (of the drain), or SOCKET_ERROR when nothing came before the deadline.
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

// What a connection thread is handed, all of it its own: the socket, the connection's number and the
// receive buffer that holds the command (cbCommand bytes), which the thread wipes.
struct CConnectionStart
{
    SOCKET s = INVALID_SOCKET;
    unsigned long ulConnection = 0;
    std::vector<char> buffer;
    size_t cbCommand = 0;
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

// The command has been received. pBuffer holds kReceiveBufferSize bytes, the first cbCommand of them
// the command message.
void Serve(SOCKET s, unsigned long ulConnection, char* pBuffer, size_t cbCommand)
{
    CServiceTarget target(ulConnection);
    std::vector<char> reply;
    const bool bReply = Protocol::AnswerCommand(pBuffer, cbCommand, target, &reply);
    if (!target.Reached())
        DebugLogF(L"connection %lu: command not understood (%lu bytes), no reply", ulConnection,
                  static_cast<unsigned long>(cbCommand));
    if (bReply && !SendAll(s, reply.data(), reply.size()))
        DebugLogF(L"connection %lu: the reply could not be sent (WSA error %d)", ulConnection, WSAGetLastError());
    if (!reply.empty())
        SecureWipe(reply.data(), reply.size());
}

// The command, then the ending; the socket is closed on return.
void ServeConnection(const CSocket s, unsigned long ulConnection, std::vector<char>& buffer, size_t cbCommand)
{
    SetThreadLanguage();

    // The gate read without blocking; from here every wait has its own deadline.
    u_long bNonBlocking = 0;
    ioctlsocket(s.Get(), FIONBIO, &bNonBlocking);
    const DWORD dwSendTimeout = kClientWaitMs;
    setsockopt(s.Get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwSendTimeout),
               sizeof(dwSendTimeout));

    Serve(s.Get(), ulConnection, buffer.data(), cbCommand);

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
    const std::unique_ptr<CConnectionStart> pStart(static_cast<CConnectionStart*>(pvStart));
    ServeConnection(CSocket(pStart->s), pStart->ulConnection, pStart->buffer, pStart->cbCommand);
    ConnectionEnded();
    return 0;
}
}  // namespace

bool StartConnection(CSocket& socket, unsigned long ulConnection, const char* pCommand, size_t cbCommand)
{
    bool bRoom = false;
    {
        CSrwExclusiveGuard guard(g_connectionsLock);
        bRoom = g_cConnections < kMaxConnections;
        if (bRoom)
            ++g_cConnections;
    }
    if (!bRoom)
    {
        DebugLogF(L"connection %lu: closed, %ld commands are being served already", ulConnection, kMaxConnections);
        return false;
    }
    std::unique_ptr<CConnectionStart> pStart(new (std::nothrow) CConnectionStart);
    if (pStart == nullptr || cbCommand >= Protocol::kReceiveBufferSize)
    {
        ConnectionEnded();
        DebugLogF(L"connection %lu: closed, out of memory", ulConnection);
        return false;
    }
    pStart->buffer.assign(Protocol::kReceiveBufferSize, '\0');  // std::bad_alloc ends the process, as new does
    std::copy(pCommand, pCommand + cbCommand, pStart->buffer.begin());
    pStart->s = socket.Get();
    pStart->ulConnection = ulConnection;
    pStart->cbCommand = cbCommand;
    if (!StartDetachedThread(ConnectionThreadProc, pStart.get()))
    {
        DebugLogF(L"connection %lu: closed, no thread for it (error %lu)", ulConnection, GetLastError());
        SecureWipe(pStart->buffer.data(), pStart->buffer.size());
        ConnectionEnded();
        return false;
    }
    static_cast<void>(pStart.release());  // the thread owns it
    static_cast<void>(socket.Detach());   // the thread closes it
    return true;
}

long WaitForConnectionsToEnd(DWORD dwTimeoutMs)
{
    const ULONGLONG deadline = GetTickCount64() + dwTimeoutMs;
    CSrwExclusiveGuard guard(g_connectionsLock);
    for (ULONGLONG now = GetTickCount64(); g_cConnections > 0 && now < deadline; now = GetTickCount64())
        g_connectionsLock.SleepOn(g_connectionsEnded, static_cast<DWORD>(deadline - now));
    return g_cConnections;
}
