#include "Connection.h"

#include "CanCache.h"
#include "CanDialog.h"
#include "Handles.h"
#include "PeerCheck.h"
#include "Protocol.h"
#include "SecureWipe.h"

#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

namespace
{
bool IsNationalLanguageSelected()
{
    CRegKeyHandle key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Veskara eID\\Keystile\\Languages", 0, KEY_READ, key.Put()) !=
        ERROR_SUCCESS)
        return false;
    DWORD dwType = 0;
    DWORD dwValue = 0;
    DWORD cbValue = sizeof(dwValue);
    return RegQueryValueExW(key.Get(), L"Selected", nullptr, &dwType, reinterpret_cast<BYTE*>(&dwValue),
                            &cbValue) == ERROR_SUCCESS &&
           dwType == REG_DWORD && dwValue == 127;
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

    std::vector<char> reply(n + 22, '\0');
    memcpy(reply.data(), Protocol::kReplyPrefix, Protocol::kReplyPrefixLength);
    memcpy(reply.data() + Protocol::kReplyPrefixLength, can.data(), n);
    SendAll(s, reply.data());

    SecureWipe(can.data(), static_cast<size_t>(cmd.canLength));
    SecureWipe(reply.data(), reply.size());
}

void ServeCache(SOCKET s, const Protocol::CCommand& cmd)
{
    StoreCan(cmd.pszReader, cmd.pszCan);
    char reply[24] = {};
    memcpy(reply, Protocol::kReplyPrefix, Protocol::kReplyPrefixLength);
    memcpy(reply + Protocol::kReplyPrefixLength, Protocol::kReplyOk, 2);
    SendAll(s, reply);
}

void Serve(SOCKET s, char* pBuffer)
{
    if (!IsPeerTrusted(s))
        return;

    int cb = ReceiveOnce(s, pBuffer);
    if (cb <= 0 || !Protocol::IsClientHello(pBuffer, static_cast<size_t>(cb)))
        return;
    if (!SendAll(s, Protocol::kServerHello))
        return;

    cb = ReceiveOnce(s, pBuffer);
    if (cb <= 0 || !Protocol::IsCommandMessage(pBuffer, static_cast<size_t>(cb)))
        return;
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

bool SendAll(SOCKET s, const char* pszText)
{
    size_t cbLeft = strlen(pszText);
    while (cbLeft > 0)
    {
        const int cbSent = send(s, pszText, static_cast<int>(cbLeft), 0);
        if (cbSent <= 0)
            return false;
        pszText += cbSent;
        cbLeft -= static_cast<size_t>(cbSent);
    }
    return true;
}

DWORD WINAPI ConnectionThreadProc(LPVOID pvSocket)
{
    const SOCKET s = reinterpret_cast<SOCKET>(pvSocket);
    SetThreadLanguage();

    std::vector<char> buffer(Protocol::kReceiveBufferSize, '\0');
    Serve(s, buffer.data());

    SecureWipe(buffer.data(), buffer.size());
    shutdown(s, SD_SEND);
    while (recv(s, buffer.data(), static_cast<int>(Protocol::kReceiveBufferSize), 0) > 0)
    {
    }
    SecureWipe(buffer.data(), buffer.size());
    closesocket(s);
    return 0;
}
