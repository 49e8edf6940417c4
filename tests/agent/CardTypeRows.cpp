/*
 * Writes card-type rows under the smart-card database key in HKLM and keeps each row's name, so
 * that Clear, which the destructor also runs, deletes every subtree it added. The provider and
 * minidriver values are written only when their pointers are non-null.
 */
#include "CardTypeRows.h"

#include "ProductNames.h"
#include "TestLib.h"

namespace
{
const std::wstring kSmartCards = std::wstring(ProductNames::kSmartCardDatabaseKey) + L"\\";
}

bool CCardTypeRows::Add(const CardTypeRow& row)
{
    const std::wstring key = kSmartCards + row.name;
    // The name is recorded before any value is written, so Clear also deletes a key left
    // half-written by a failed write.
    m_names.push_back(row.name);
    bool bOk = RegSetBinary(HKEY_LOCAL_MACHINE, key, L"ATR", row.atr) &&
               RegSetBinary(HKEY_LOCAL_MACHINE, key, L"ATRMask", row.mask);
    if (row.pszProvider)
        bOk = bOk && RegSetString(HKEY_LOCAL_MACHINE, key, L"Crypto Provider", row.pszProvider);
    if (row.pszMinidriver)
        bOk = bOk && RegSetString(HKEY_LOCAL_MACHINE, key, L"80000001", row.pszMinidriver);
    return bOk;
}

void CCardTypeRows::Clear()
{
    for (const std::wstring& name : m_names)
        RegDeleteTreeIfAny(HKEY_LOCAL_MACHINE, kSmartCards + name);
    m_names.clear();
}

CardTypeRow RegisteredRow(const std::wstring& name, const std::vector<BYTE>& atr, const std::vector<BYTE>& mask)
{
    return CardTypeRow{name, L"Microsoft Base Smart Card Crypto Provider", L"tavRoMD.dll", atr, mask};
}

std::vector<BYTE> Bytes(std::initializer_list<int> values)
{
    std::vector<BYTE> bytes;
    for (int v : values)
        bytes.push_back(static_cast<BYTE>(v));
    return bytes;
}
