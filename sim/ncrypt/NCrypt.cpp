// Stand-in ncrypt.dll: the "Microsoft Smart Card Key Storage Provider" over the simulated world.
// Key handles and enumeration states remember the card insertion they began with, so a card
// pulled or replaced afterwards makes their following calls fail as on Windows.
#include <windows.h>
#include <ncrypt.h>
#include <winscard.h>

#include "SimWorld.h"

#include <initializer_list>
#include <map>
#include <set>
#include <string>

namespace
{
const wchar_t kProviderName[] = L"Microsoft Smart Card Key Storage Provider";
const wchar_t kCertificateProperty[] = L"SmartCardKeyCertificate";
const wchar_t kAlgorithm[] = L"RSA";
constexpr DWORD kEnumMagic = 0x53454E31;
constexpr DWORD kAllowedFlags = NCRYPT_SILENT_FLAG;

struct SimEnumState
{
    DWORD dwMagic;
    DWORD dwReaderId;
    DWORD dwCardSerial;
    DWORD iNextKey;
};

struct CSimKeyHandle
{
    DWORD dwReaderId = 0;
    DWORD dwCardSerial = 0;
    std::wstring name;
};

// Guards the two handle tables below and the handle counter; see CSimWorldLock for the lock order.
SRWLOCK g_lock = SRWLOCK_INIT;
std::set<NCRYPT_HANDLE> g_providers;
std::map<NCRYPT_HANDLE, CSimKeyHandle> g_keys;
NCRYPT_HANDLE g_nextHandle = 0;

bool IsProvider(NCRYPT_HANDLE h)
{
    CSimLocalLock local(g_lock);
    return g_providers.count(h) != 0;
}

enum class HandleCheck
{
    None,
    Provider,  // the handle must be an open provider
};

// The start of every entry point, in the order Windows checks: an injected delay or failure, the
// provider handle, the pointers the call cannot do without, the flags.
SECURITY_STATUS EnterCall(const char* pszFunction, HandleCheck check, NCRYPT_HANDLE hObject,
                          std::initializer_list<const void*> required, DWORD dwFlags)
{
    if (LONG lFault = SimEnterFunction(pszFunction))
        return lFault;
    if (check == HandleCheck::Provider && !IsProvider(hObject))
        return NTE_INVALID_HANDLE;
    for (const void* pv : required)
    {
        if (!pv)
            return NTE_INVALID_PARAMETER;
    }
    if (dwFlags & ~kAllowedFlags)
        return NTE_BAD_FLAGS;
    return ERROR_SUCCESS;
}

// A real smart-card provider may answer any call that reaches a card with a prompt (for the card or
// its PIN) unless NCRYPT_SILENT_FLAG forbids it; such a call from a background program is a fault,
// so the world counts every one for the tests to see.
void NoteIfItCouldPrompt(DWORD dwFlags)
{
    if (dwFlags & NCRYPT_SILENT_FLAG)
        return;
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return;
    CSimWorldLock lock;
    pWorld->cCallsThatCouldPrompt++;
}

// "\\.\<reader>\" as the prefix of text; the longest matching reader wins, so names may hold backslashes.
SimReaderSlot* MatchReaderPrefix(SimWorldState* pWorld, const std::wstring& text, size_t* pcchPrefix)
{
    SimReaderSlot* pBest = nullptr;
    size_t cchBest = 0;
    for (SimReaderSlot& reader : pWorld->readers)
    {
        if (!reader.bUsed)
            continue;
        std::wstring prefix = std::wstring(L"\\\\.\\") + reader.szName + L"\\";
        bool bMatch = text.compare(0, prefix.size(), prefix) == 0 ||
                      text == prefix.substr(0, prefix.size() - 1);  // a scope may leave out the last backslash
        if (bMatch && prefix.size() > cchBest)
        {
            pBest = &reader;
            cchBest = prefix.size();
        }
    }
    *pcchPrefix = cchBest;
    return pBest;
}

// The reader slot that still holds the card a handle was made for; null when it was pulled.
SimReaderSlot* SameCard(SimWorldState* pWorld, DWORD dwReaderId, DWORD dwCardSerial)
{
    SimReaderSlot* pReader = SimFindReaderById(pWorld, dwReaderId);
    if (!pReader || !pReader->bCardPresent || pReader->dwCardSerial != dwCardSerial)
        return nullptr;
    return pReader;
}

SECURITY_STATUS ReturnProperty(const void* pData, DWORD cbData, PBYTE pbOutput, DWORD cbOutput, DWORD* pcbResult)
{
    *pcbResult = cbData;
    if (!pbOutput)
        return ERROR_SUCCESS;
    if (cbOutput < cbData)
        return NTE_BUFFER_TOO_SMALL;
    CopyMemory(pbOutput, pData, cbData);
    return ERROR_SUCCESS;
}

NCryptKeyName* NewKeyName(const SimKeySlot& key)
{
    const size_t cbName = (wcslen(key.szName) + 1) * sizeof(WCHAR);
    const size_t cbAlg = sizeof(kAlgorithm);
    auto* pBlock = static_cast<BYTE*>(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(NCryptKeyName) + cbName + cbAlg));
    if (!pBlock)
        return nullptr;
    auto* pKeyName = reinterpret_cast<NCryptKeyName*>(pBlock);
    pKeyName->pszName = reinterpret_cast<LPWSTR>(pBlock + sizeof(NCryptKeyName));
    pKeyName->pszAlgid = reinterpret_cast<LPWSTR>(pBlock + sizeof(NCryptKeyName) + cbName);
    CopyMemory(pKeyName->pszName, key.szName, cbName);
    CopyMemory(pKeyName->pszAlgid, kAlgorithm, cbAlg);
    pKeyName->dwLegacyKeySpec = key.dwLegacyKeySpec;
    pKeyName->dwFlags = 0;
    return pKeyName;
}
}  // namespace

extern "C" {

DWORD WINAPI SimNCryptMarker(void)
{
    return 0x4E434431;
}

SECURITY_STATUS WINAPI NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* phProvider, LPCWSTR pszProviderName, DWORD dwFlags)
{
    if (SECURITY_STATUS status = EnterCall("NCryptOpenStorageProvider", HandleCheck::None, 0, {phProvider}, dwFlags))
        return status;
    // Only the smart-card provider is simulated; the software provider (the null name) is not.
    if (!pszProviderName || wcscmp(pszProviderName, kProviderName) != 0)
        return NTE_BAD_PROVIDER;
    CSimLocalLock local(g_lock);
    NCRYPT_HANDLE hProvider = 0x5C000000 + (++g_nextHandle) * 4;
    g_providers.insert(hProvider);
    *phProvider = hProvider;
    return ERROR_SUCCESS;
}

SECURITY_STATUS WINAPI NCryptEnumKeys(NCRYPT_PROV_HANDLE hProvider, LPCWSTR pszScope, NCryptKeyName** ppKeyName,
                                      PVOID* ppEnumState, DWORD dwFlags)
{
    if (SECURITY_STATUS status =
            EnterCall("NCryptEnumKeys", HandleCheck::Provider, hProvider, {ppKeyName, ppEnumState}, dwFlags))
        return status;
    NoteIfItCouldPrompt(dwFlags);
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return SCARD_E_NO_SERVICE;

    auto* pState = static_cast<SimEnumState*>(*ppEnumState);
    if (pState && pState->dwMagic != kEnumMagic)
        return NTE_INVALID_PARAMETER;

    CSimWorldLock lock;
    if (!pWorld->bServiceRunning)
        return SCARD_E_NO_SERVICE;

    SimEnumState first = {kEnumMagic, 0, 0, 0};
    const SimReaderSlot* pReader = nullptr;
    if (pState)
    {
        pReader = SameCard(pWorld, pState->dwReaderId, pState->dwCardSerial);
        if (!pReader)
            return SCARD_W_REMOVED_CARD;
    }
    else
    {
        // Without a scope Windows would look for a card anywhere and may ask the user; not simulated.
        if (!pszScope)
            return NTE_INVALID_PARAMETER;
        size_t cchPrefix = 0;
        pReader = MatchReaderPrefix(pWorld, pszScope, &cchPrefix);
        if (pReader && cchPrefix < wcslen(pszScope))
            pReader = nullptr;  // a key path, not a reader scope
        SECURITY_STATUS status = SimCheckCard(pReader);
        if (status != ERROR_SUCCESS)
            return status;
        first.dwReaderId = pReader->dwReaderId;
        first.dwCardSerial = pReader->dwCardSerial;
    }

    SimEnumState& state = pState ? *pState : first;
    if (state.iNextKey >= pReader->cKeys)
        return NTE_NO_MORE_ITEMS;
    NCryptKeyName* pKeyName = NewKeyName(pReader->keys[state.iNextKey]);
    if (!pKeyName)
        return NTE_NO_MEMORY;
    if (!pState)
    {
        pState = static_cast<SimEnumState*>(HeapAlloc(GetProcessHeap(), 0, sizeof(SimEnumState)));
        if (!pState)
        {
            HeapFree(GetProcessHeap(), 0, pKeyName);
            return NTE_NO_MEMORY;
        }
        *pState = first;
        *ppEnumState = pState;
    }
    pState->iNextKey++;
    *ppKeyName = pKeyName;
    return ERROR_SUCCESS;
}

SECURITY_STATUS WINAPI NCryptOpenKey(NCRYPT_PROV_HANDLE hProvider, NCRYPT_KEY_HANDLE* phKey, LPCWSTR pszKeyName,
                                     DWORD dwLegacyKeySpec, DWORD dwFlags)
{
    if (SECURITY_STATUS status = EnterCall("NCryptOpenKey", HandleCheck::Provider, hProvider, {phKey, pszKeyName}, dwFlags))
        return status;
    NoteIfItCouldPrompt(dwFlags);
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return SCARD_E_NO_SERVICE;

    CSimKeyHandle key;
    {
        CSimWorldLock lock;
        if (!pWorld->bServiceRunning)
            return SCARD_E_NO_SERVICE;
        const std::wstring path = pszKeyName;
        if (path.compare(0, 4, L"\\\\.\\") != 0)
            return NTE_BAD_KEYSET;
        size_t cchPrefix = 0;
        const SimReaderSlot* pReader = MatchReaderPrefix(pWorld, path, &cchPrefix);
        SECURITY_STATUS status = SimCheckCard(pReader);
        if (status != ERROR_SUCCESS)
            return status;
        const std::wstring name = path.size() > cchPrefix ? path.substr(cchPrefix) : std::wstring();
        const SimKeySlot* pKey = nullptr;
        for (DWORD i = 0; i < pReader->cKeys && !pKey; i++)
        {
            if (name == pReader->keys[i].szName)
                pKey = &pReader->keys[i];
        }
        if (!pKey || (dwLegacyKeySpec != 0 && dwLegacyKeySpec != pKey->dwLegacyKeySpec))
            return NTE_BAD_KEYSET;
        key.dwReaderId = pReader->dwReaderId;
        key.dwCardSerial = pReader->dwCardSerial;
        key.name = name;
    }

    CSimLocalLock local(g_lock);
    NCRYPT_HANDLE hKey = 0x5E000000 + (++g_nextHandle) * 4;
    g_keys[hKey] = key;
    *phKey = hKey;
    return ERROR_SUCCESS;
}

SECURITY_STATUS WINAPI NCryptGetProperty(NCRYPT_HANDLE hObject, LPCWSTR pszProperty, PBYTE pbOutput, DWORD cbOutput,
                                         DWORD* pcbResult, DWORD dwFlags)
{
    if (SECURITY_STATUS status =
            EnterCall("NCryptGetProperty", HandleCheck::None, hObject, {pszProperty, pcbResult}, dwFlags))
        return status;

    if (IsProvider(hObject))
    {
        if (wcscmp(pszProperty, NCRYPT_NAME_PROPERTY) == 0)
            return ReturnProperty(kProviderName, sizeof(kProviderName), pbOutput, cbOutput, pcbResult);
        return NTE_NOT_SUPPORTED;
    }

    CSimKeyHandle key;
    if (!SimCopyEntry(g_lock, g_keys, hObject, &key))
        return NTE_INVALID_HANDLE;
    NoteIfItCouldPrompt(dwFlags);
    SimWorldState* pWorld = SimWorld();
    if (!pWorld)
        return SCARD_E_NO_SERVICE;
    CSimWorldLock lock;
    if (!pWorld->bServiceRunning)
        return SCARD_E_NO_SERVICE;
    const SimReaderSlot* pReader = SameCard(pWorld, key.dwReaderId, key.dwCardSerial);
    if (!pReader)
        return SCARD_W_REMOVED_CARD;
    const SimKeySlot* pKey = nullptr;
    for (DWORD i = 0; i < pReader->cKeys && !pKey; i++)
    {
        if (key.name == pReader->keys[i].szName)
            pKey = &pReader->keys[i];
    }
    if (!pKey)
        return NTE_BAD_KEYSET;

    if (wcscmp(pszProperty, kCertificateProperty) == 0)
    {
        // A card that shows its certificates only after its PIN: the silent flag forbids the prompt;
        // without it nobody answers the prompt of a background program.
        if (pReader->bPinToRead)
            return (dwFlags & NCRYPT_SILENT_FLAG) ? NTE_SILENT_CONTEXT : SCARD_W_CANCELLED_BY_USER;
        if (!pKey->bHasCertificate)
            return NTE_NOT_FOUND;
        return ReturnProperty(pKey->rgbCertificate, pKey->cbCertificate, pbOutput, cbOutput, pcbResult);
    }
    if (wcscmp(pszProperty, NCRYPT_NAME_PROPERTY) == 0)
        return ReturnProperty(pKey->szName, static_cast<DWORD>((wcslen(pKey->szName) + 1) * sizeof(WCHAR)), pbOutput,
                              cbOutput, pcbResult);
    if (wcscmp(pszProperty, NCRYPT_ALGORITHM_GROUP_PROPERTY) == 0)
        return ReturnProperty(kAlgorithm, sizeof(kAlgorithm), pbOutput, cbOutput, pcbResult);
    return NTE_NOT_SUPPORTED;
}

SECURITY_STATUS WINAPI NCryptFreeBuffer(PVOID pvInput)
{
    if (SECURITY_STATUS status = EnterCall("NCryptFreeBuffer", HandleCheck::None, 0, {}, 0))
        return status;
    // Key names and enumeration states are single heap blocks.
    if (pvInput)
        HeapFree(GetProcessHeap(), 0, pvInput);
    return ERROR_SUCCESS;
}

SECURITY_STATUS WINAPI NCryptFreeObject(NCRYPT_HANDLE hObject)
{
    if (SECURITY_STATUS status = EnterCall("NCryptFreeObject", HandleCheck::None, hObject, {}, 0))
        return status;
    CSimLocalLock local(g_lock);
    if (g_providers.erase(hObject) || g_keys.erase(hObject))
        return ERROR_SUCCESS;
    return NTE_INVALID_HANDLE;
}

}  // extern "C"
