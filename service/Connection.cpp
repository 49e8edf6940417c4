#include "Connection.h"

#include "CanCache.h"
#include "CanDialog.h"
#include "Handles.h"
#include "PeerCheck.h"
#include "Protocol.h"
#include "SecureWipe.h"
#include "ServiceRegistry.h"
#include "SocketHandle.h"
#include "SocketIo.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
// The service's second UI language beside English (United States): Romanian (ro-RO).
const LANGID kNationalLangId = 0x0418;
const LANGID kEnglishLangId = 0x0409;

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

int ReceiveOnce(SOCKET s, char* pBuffer)
{
    return recv(s, pBuffer, static_cast<int>(Protocol::kReceiveBufferSize), 0);
}

void ServePace(SOCKET s, const Protocol::CCommand& cmd)
{
    const std::string reader(cmd.pszReader);
    const size_t cbCan = static_cast<size_t>(cmd.canLength) + 1;
    std::vector<char> can(cbCan, '\0');
    bool bFromCache = false;
    if (!PromptForCan(reader.c_str(), cmd.canLength, cmd.failureCount, can.data(), static_cast<int>(cbCan),
                      &bFromCache))
        return;

    const size_t n = strlen(can.data());
    if (n == 0 && !bFromCache)
        StoreCan(reader.c_str(), "");  // a declined prompt: answer further requests at once, empty

    // The prefix, the CAN and a NUL.
    std::vector<char> reply(Protocol::kReplyPrefixLength + n + 1, '\0');
    memcpy(reply.data(), Protocol::kReplyPrefix, Protocol::kReplyPrefixLength);
    memcpy(reply.data() + Protocol::kReplyPrefixLength, can.data(), n);
    SendAll(s, reply.data(), Protocol::kReplyPrefixLength + n);

    SecureWipe(can.data(), static_cast<size_t>(cmd.canLength));
    SecureWipe(reply.data(), reply.size());
}

void ServeCache(SOCKET s, const Protocol::CCommand& cmd)
{
    StoreCan(cmd.pszReader, cmd.pszCan);
    char reply[Protocol::kReplyPrefixLength + Protocol::kReplyOkLength + 1] = {};  // the prefix, "OK" and a NUL
    static_assert(sizeof(reply) == 24, "a CACHE reply is 23 bytes on the wire");
    memcpy(reply, Protocol::kReplyPrefix, Protocol::kReplyPrefixLength);
    memcpy(reply + Protocol::kReplyPrefixLength, Protocol::kReplyOk, Protocol::kReplyOkLength);
    SendAll(s, reply, sizeof(reply) - 1);
}

// pBuffer holds Protocol::kReceiveBufferSize bytes.
void Serve(SOCKET s, char* pBuffer)
{
    if (!IsPeerTrusted(s))
        return;

    int cb = ReceiveOnce(s, pBuffer);
    if (cb <= 0 || !Protocol::IsClientHello(pBuffer, static_cast<size_t>(cb)))
        return;
    if (!SendAll(s, Protocol::kServerHello, Protocol::kServerHelloLength))
        return;

    cb = ReceiveOnce(s, pBuffer);
    if (cb <= 0 || !Protocol::IsCommandMessage(pBuffer, static_cast<size_t>(cb)))
        return;
    // IsCommandMessage refuses a receive that filled the buffer, so cb < kReceiveBufferSize and the
    // terminator lands inside it.
    pBuffer[cb] = '\0';

    const Protocol::CCommand cmd = Protocol::ParseCommand(pBuffer + Protocol::kCommandPrefixLength);
    switch (cmd.kind)
    {
    case Protocol::CommandKind::Pace:
        ServePace(s, cmd);
        break;
    case Protocol::CommandKind::Cache:
        ServeCache(s, cmd);
        break;
    case Protocol::CommandKind::Invalid:
        break;
    }
}
}  // namespace

DWORD WINAPI ConnectionThreadProc(LPVOID pvSocket)
{
    const CSocket s(reinterpret_cast<SOCKET>(pvSocket));
    SetThreadLanguage();

    std::vector<char> buffer(Protocol::kReceiveBufferSize, '\0');
    Serve(s.Get(), buffer.data());

    SecureWipe(buffer.data(), buffer.size());
    shutdown(s.Get(), SD_SEND);
    while (ReceiveOnce(s.Get(), buffer.data()) > 0)
    {
    }
    SecureWipe(buffer.data(), buffer.size());
    return 0;
}
