/*
 * Reads the smart-card side as PC/SC and the service control manager report it, changing nothing.
 * ReadSmartCardState establishes a user-scope context, lists the readers through ListReaderNames,
 * then asks all their states in one call that does not wait. It records each step's result, so a
 * caller can tell which step stopped it. DescribeSmartCardServiceControl asks the service control
 * manager about SCardSvr on its own. The context and the service handles close when the objects
 * that own them go out of scope.
 */
#include "SmartCardState.h"

#include "ScardContext.h"

#include <winsvc.h>

#include <cwchar>
#include <memory>

namespace
{
// Lets CUniqueHandle close service handles with CloseServiceHandle; nullptr marks an empty handle.
struct CServiceHandleTraits
{
    static SC_HANDLE Invalid() { return nullptr; }
    static void Close(SC_HANDLE h) { CloseServiceHandle(h); }
};
using CServiceHandle = CUniqueHandle<SC_HANDLE, CServiceHandleTraits>;

const wchar_t* ServiceStateWords(DWORD dwState)
{
    switch (dwState)
    {
    case SERVICE_RUNNING:
        return L"running";
    case SERVICE_STOPPED:
        return L"stopped";
    case SERVICE_START_PENDING:
        return L"starting";
    case SERVICE_STOP_PENDING:
        return L"stopping";
    case SERVICE_PAUSED:
        return L"paused";
    default:
        // SERVICE_CONTINUE_PENDING and SERVICE_PAUSE_PENDING land here.
        return L"in transition";
    }
}

const wchar_t* StartTypeWords(DWORD dwStartType)
{
    switch (dwStartType)
    {
    case SERVICE_AUTO_START:
        return L"starts with Windows";
    case SERVICE_DEMAND_START:
        return L"starts on demand (when a reader is connected)";
    case SERVICE_DISABLED:
        return L"disabled: smart cards cannot be used until it is enabled";
    default:
        // Boot and system start types land here.
        return L"start type unusual";
    }
}
}  // namespace

LONG ListReaderNames(SCARDCONTEXT hContext, std::vector<std::wstring>* pNames)
{
    // The list can grow between the size query and the read.
    for (int attempt = 0; attempt < 4; attempt++)
    {
        DWORD cch = 0;
        LONG lResult = SCardListReadersW(hContext, nullptr, nullptr, &cch);
        if (lResult != SCARD_S_SUCCESS)
            return lResult;
        // One zeroed character beyond the size asked for keeps the list terminated.
        std::unique_ptr<wchar_t[]> multi(new wchar_t[cch + 1]());
        lResult = SCardListReadersW(hContext, nullptr, multi.get(), &cch);
        if (lResult == SCARD_E_INSUFFICIENT_BUFFER)
            continue;
        if (lResult != SCARD_S_SUCCESS)
            return lResult;
        // The multi-string ends at an empty name or at cch, whichever comes first. Names are
        // appended, and pNames is not cleared beforehand.
        for (const wchar_t* psz = multi.get(); psz < multi.get() + cch && *psz != L'\0'; psz += wcslen(psz) + 1)
            pNames->push_back(psz);
        return SCARD_S_SUCCESS;
    }
    return SCARD_E_INSUFFICIENT_BUFFER;
}

SmartCardSnapshot ReadSmartCardState()
{
    SmartCardSnapshot snapshot;
    CScardContext hContext;
    // On failure the readers stay empty, and lReaders and lStates keep their initial 0.
    snapshot.lService = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, hContext.Put());
    if (snapshot.lService != SCARD_S_SUCCESS)
        return snapshot;

    std::vector<std::wstring> names;
    snapshot.lReaders = ListReaderNames(hContext.Get(), &names);
    if (snapshot.lReaders != SCARD_S_SUCCESS || names.empty())
        return snapshot;

    std::vector<SCARD_READERSTATEW> states(names.size());
    for (size_t i = 0; i < names.size(); i++)
    {
        // szReader points into names, which is not changed until the call below has returned.
        states[i].szReader = names[i].c_str();
        states[i].dwCurrentState = SCARD_STATE_UNAWARE;
    }
    // Against "unaware" every state differs, so this answers at once.
    snapshot.lStates = SCardGetStatusChangeW(hContext.Get(), 0, states.data(), static_cast<DWORD>(states.size()));
    // A zero timeout that still ends in SCARD_E_TIMEOUT is treated as an answer.
    if (snapshot.lStates == SCARD_E_TIMEOUT)
        snapshot.lStates = SCARD_S_SUCCESS;
    for (size_t i = 0; i < names.size(); i++)
    {
        ReaderInfo reader;
        reader.name = names[i];
        // When the states could not be read, each reader is still listed, with state 0 and no ATR.
        if (snapshot.lStates == SCARD_S_SUCCESS)
        {
            // The high word of dwEventState counts events rather than holding state bits, so only
            // the low word is kept, with the change bit removed.
            reader.dwState = states[i].dwEventState & 0xFFFF & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
            // A length beyond rgbAtr gives an empty ATR instead of reading past the array.
            const DWORD cbAtr = states[i].cbAtr <= sizeof(states[i].rgbAtr) ? states[i].cbAtr : 0;
            if ((reader.dwState & SCARD_STATE_PRESENT) && !(reader.dwState & SCARD_STATE_MUTE))
                reader.atr.assign(states[i].rgbAtr, states[i].rgbAtr + cbAtr);
        }
        snapshot.readers.push_back(reader);
    }
    return snapshot;
}

std::wstring DescribeSmartCardServiceControl()
{
    CServiceHandle hManager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!hManager)
        return std::wstring();
    CServiceHandle hService(OpenServiceW(hManager.Get(), L"SCardSvr", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!hService)
        return std::wstring();
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(hService.Get(), &status))
        return std::wstring();
    std::wstring text = std::wstring(L"Windows service SCardSvr: ") + ServiceStateWords(status.dwCurrentState);
    DWORD cbConfig = 0;
    // The first call only asks for the size. When it reports none, the service state alone is
    // returned.
    QueryServiceConfigW(hService.Get(), nullptr, 0, &cbConfig);
    if (cbConfig == 0)
        return text;
    std::unique_ptr<BYTE[]> config(new BYTE[cbConfig]);
    auto* pConfig = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.get());
    if (QueryServiceConfigW(hService.Get(), pConfig, cbConfig, &cbConfig))
        text += std::wstring(L", ") + StartTypeWords(pConfig->dwStartType);
    return text;
}
