#pragma once
// The registered test card of the agent's tests: its ATR and the keys put on it.
#include <windows.h>

#include <string>
#include <vector>

#include "CardTypeRows.h"
#include "SimControl.h"
#include "StoreTestUtil.h"

inline const std::vector<BYTE> kAtr = Bytes({0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65});

// A key of the card; a null certificate name makes a key without the certificate property.
inline SimKey Key(const std::wstring& name, DWORD dwLegacyKeySpec, const wchar_t* pszCertificate)
{
    SimKey key;
    key.name = name;
    key.legacyKeySpec = dwLegacyKeySpec;
    key.hasCertificate = pszCertificate != nullptr;
    if (pszCertificate)
        key.certificate = FixtureCert(pszCertificate);
    return key;
}
