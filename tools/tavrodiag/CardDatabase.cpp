#include "CardDatabase.h"

#include "Handles.h"
#include "ProductNames.h"


namespace
{
// Registry subkey names have at most 255 characters; the agent's buffer holds 260.
constexpr DWORD kMaxCardTypeName = 260;

// A text value in a zero-filled buffer of the agent's size: the registry type plays no part, and the
// text ends at the first NUL or the end of the buffer.
ValueRead ReadText(HKEY hKey, const wchar_t* pszValue, std::wstring* pText)
{
    wchar_t szBuffer[kCardTypeTextBytes / sizeof(wchar_t)] = {};
    DWORD cb = sizeof(szBuffer);
    const ValueRead read =
        ValueReadOf(RegQueryValueExW(hKey, pszValue, nullptr, nullptr, reinterpret_cast<BYTE*>(szBuffer), &cb));
    if (read == ValueRead::Ok)
        pText->assign(szBuffer, wcsnlen(szBuffer, ARRAYSIZE(szBuffer)));
    return read;
}

ValueRead ReadBytes(HKEY hKey, const wchar_t* pszValue, DWORD cbRoom, std::vector<uint8_t>* pBytes, size_t* pcbValue)
{
    BYTE rgb[kMaxAtrLength] = {};
    DWORD cb = cbRoom;
    const ValueRead read = ValueReadOf(RegQueryValueExW(hKey, pszValue, nullptr, nullptr, rgb, &cb));
    if (read == ValueRead::Ok)
        pBytes->assign(rgb, rgb + cb);
    DWORD cbValue = 0;
    if (RegQueryValueExW(hKey, pszValue, nullptr, nullptr, nullptr, &cbValue) == ERROR_SUCCESS)
        *pcbValue = cbValue;
    return read;
}

void ReadCardType(HKEY hCardType, CardTypeValues* pValues)
{
    pValues->provider = ReadText(hCardType, L"Crypto Provider", &pValues->providerText);
    pValues->minidriver = ReadText(hCardType, L"80000001", &pValues->minidriverText);
    pValues->atr =
        ReadBytes(hCardType, L"ATR", static_cast<DWORD>(kMaxAtrLength), &pValues->atrBytes, &pValues->cbValueAtr);
    if (pValues->atr != ValueRead::Ok)
        return;
    // The mask gets as much room as the ATR had bytes, as in the agent.
    pValues->mask = ReadBytes(hCardType, L"ATRMask", static_cast<DWORD>(pValues->atrBytes.size()),
                              &pValues->maskBytes, &pValues->cbValueMask);
}
}  // namespace

LONG ReadCardDatabase(std::vector<CardType>* pTypes)
{
    CRegKeyHandle hCards;
    LONG lResult = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ProductNames::kSmartCardDatabaseKey, 0, KEY_READ, hCards.Put());
    if (lResult != ERROR_SUCCESS)
        return lResult;
    for (DWORD dwIndex = 0;; dwIndex++)
    {
        wchar_t szName[kMaxCardTypeName];
        DWORD cchName = ARRAYSIZE(szName);
        lResult = RegEnumKeyExW(hCards.Get(), dwIndex, szName, &cchName, nullptr, nullptr, nullptr, nullptr);
        if (lResult != ERROR_SUCCESS)
            break;
        CardType type;
        type.values.name.assign(szName, cchName);
        CRegKeyHandle hCardType;
        const LONG lOpen = RegOpenKeyExW(hCards.Get(), szName, 0, KEY_READ, hCardType.Put());
        if (lOpen == ERROR_SUCCESS)
        {
            ReadCardType(hCardType.Get(), &type.values);
            FILETIME ftWritten = {};
            if (RegQueryInfoKeyW(hCardType.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, &ftWritten) == ERROR_SUCCESS)
                type.ullWritten = (static_cast<uint64_t>(ftWritten.dwHighDateTime) << 32) | ftWritten.dwLowDateTime;
        }
        type.verdict = EvaluateCardType(type.values);
        if (lOpen != ERROR_SUCCESS)
        {
            // The agent skips a card type whose key it cannot open before making any test.
            type.verdict.failed = CardTypeResult::Provider;
            type.verdict.reason = L"its registry key cannot be opened (error " + std::to_wstring(lOpen) + L")";
        }
        pTypes->push_back(type);
    }
    return lResult == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : lResult;
}
