#include "Connection.h"

#include "CanCache.h"
#include "CanDialog.h"
#include "Globals.h"
#include "Handles.h"
#include "Protocol.h"
#include "SecureWipe.h"
#include "ServiceRegistry.h"
#include "SocketIo.h"
#include "Threads.h"

#include <atomic>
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

// The prompt and the cache, as commands reach them.
class CServiceTarget final : public Protocol::CCommandTarget
{
public:
    bool Pace(const char* pszReader, int canLength, int failureCount, char* buffer, int bufferSize) override
    {
        // Held from the prompt's cache check to the declined marker, so that a CAN that another client
        // caches meanwhile (it waits for the lock) comes after the marker and is kept.
        CLockGuard lock(g_csCanCache);
        bool bFromCache = false;
        if (!PromptForCan(pszReader, canLength, failureCount, buffer, bufferSize, &bFromCache))
            return false;
        if (buffer[0] == '\0' && !bFromCache)
            StoreDeclinedPrompt(pszReader);  // further requests are answered at once, empty
        return true;
    }

    bool Cache(const char* pszReader, const char* pszCan) override { return StoreCan(pszReader, pszCan); }
};

// The client hello has been received and accepted already. pBuffer holds kReceiveBufferSize bytes.
void Serve(SOCKET s, char* pBuffer)
{
    if (!SendAll(s, Protocol::kServerHello, Protocol::kServerHelloLength))
        return;

    const int cb = ReceiveBefore(s, pBuffer, GetTickCount64() + kClientWaitMs);
    if (cb <= 0)
        return;
    CServiceTarget target;
    std::vector<char> reply;
    if (Protocol::AnswerCommand(pBuffer, static_cast<size_t>(cb), target, &reply))
        SendAll(s, reply.data(), reply.size());
    if (!reply.empty())
        SecureWipe(reply.data(), reply.size());
}

// Everything after the client hello, then the ending; the socket is closed on return.
void ServeConnection(const CSocket s)
{
    SetThreadLanguage();

    // The gate read the hello without blocking; from here every wait has its own deadline.
    u_long bNonBlocking = 0;
    ioctlsocket(s.Get(), FIONBIO, &bNonBlocking);
    const DWORD dwSendTimeout = kClientWaitMs;
    setsockopt(s.Get(), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&dwSendTimeout),
               sizeof(dwSendTimeout));

    std::vector<char> buffer(Protocol::kReceiveBufferSize, '\0');
    Serve(s.Get(), buffer.data());

    SecureWipe(buffer.data(), buffer.size());
    shutdown(s.Get(), SD_SEND);
    const ULONGLONG drainDeadline = GetTickCount64() + kClientWaitMs;
    while (ReceiveBefore(s.Get(), buffer.data(), drainDeadline) > 0)
    {
    }
    SecureWipe(buffer.data(), buffer.size());
}

// Thread routine of one connection; its parameter is the SOCKET, which the thread owns.
DWORD WINAPI ConnectionThreadProc(LPVOID pvSocket)
{
    ServeConnection(CSocket(reinterpret_cast<SOCKET>(pvSocket)));
    --g_cConnections;
    return 0;
}
}  // namespace

bool StartConnection(CSocket& socket)
{
    if (++g_cConnections > kMaxConnections)
    {
        --g_cConnections;
        return false;
    }
    if (!StartDetachedThread(ConnectionThreadProc, reinterpret_cast<void*>(socket.Get())))
    {
        --g_cConnections;
        return false;
    }
    static_cast<void>(socket.Detach());  // the thread closes it
    return true;
}
