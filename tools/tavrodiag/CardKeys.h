#pragma once
// The keys that the smart-card key storage provider lists for one reader, and what each key's
// "SmartCardKeyCertificate" property holds, read the way the agent's import reads them.
#include <windows.h>

#include <string>
#include <vector>

enum class KeyCertificate
{
    Certificate,      // a DER X.509 certificate
    NotACertificate,  // the property holds bytes that are not one
    None,             // the key has no certificate property
    Unreadable,       // the property cannot be read (status says why)
    KeyUnopenable,    // the key cannot be opened (status says why)
};

struct CardKey
{
    std::wstring name;
    DWORD dwLegacyKeySpec = 0;
    KeyCertificate certificate = KeyCertificate::None;
    LONG status = 0;             // Unreadable, KeyUnopenable: the provider's status
    std::vector<BYTE> der;       // the property's bytes
    std::wstring subject;        // Certificate
    std::wstring notAfter;       // Certificate
    bool bExpired = false;       // Certificate
};

// ERROR_SUCCESS when the provider listed the reader's keys to the end; otherwise the status that ended
// the listing (the keys listed before it are in *pKeys, as the agent would import them).
LONG ListCardKeys(const std::wstring& reader, std::vector<CardKey>* pKeys);

// "signature key (AT_SIGNATURE)" and so on.
const wchar_t* LegacyKeySpecWords(DWORD dwLegacyKeySpec);
