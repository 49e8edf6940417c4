#include "CertImport.h"

#include <ncrypt.h>

#include <memory>
#include <string>
#include <vector>

#include "CryptHandles.h"
#include "KeyPath.h"

namespace
{
constexpr wchar_t kCardCertificateProperty[] = L"SmartCardKeyCertificate";

// A record that NCryptEnumKeys allocates for its caller.
struct CKeyNameTraits
{
    static NCryptKeyName* Invalid() { return nullptr; }
    static void Close(NCryptKeyName* p) { NCryptFreeBuffer(p); }
};
using CKeyName = CUniqueHandle<NCryptKeyName*, CKeyNameTraits>;

struct CardKeyEntry
{
    std::wstring reader;
    std::wstring key;
    DWORD dwLegacyKeySpec;
};

std::vector<CardKeyEntry> CollectKeys(NCRYPT_PROV_HANDLE hProvider, const wchar_t* pszScope, const wchar_t* pszReader)
{
    std::vector<CardKeyEntry> keys;
    // The enumeration state belongs to the caller and is freed with NCryptFreeBuffer.
    CNCryptBuffer enumState;
    PVOID* ppEnumState = enumState.Put();
    // The first status other than success ends the walk, error or not; what came before is kept.
    for (;;)
    {
        CKeyName keyName;
        if (NCryptEnumKeys(hProvider, pszScope, keyName.Put(), ppEnumState, NCRYPT_SILENT_FLAG) != ERROR_SUCCESS)
            break;
        if (keyName && keyName.Get()->pszName != nullptr)
            keys.push_back(CardKeyEntry{pszReader, keyName.Get()->pszName, keyName.Get()->dwLegacyKeySpec});
    }
    return keys;
}

void ImportKey(NCRYPT_PROV_HANDLE hProvider, const CardKeyEntry& entry, CCardCertificates* pCertificates, ULONGLONG ullInsertion)
{
    wchar_t szKeyPath[kKeyPathChars];
    if (!FormatKeyPath(szKeyPath, ARRAYSIZE(szKeyPath), entry.reader.c_str(), entry.key.c_str()))
        return;  // never open a key under a cut-off name

    CNCryptObject key;
    if (NCryptOpenKey(hProvider, key.Put(), szKeyPath, entry.dwLegacyKeySpec, NCRYPT_SILENT_FLAG) != ERROR_SUCCESS)
        return;
    DWORD cbCertificate = 0;
    if (NCryptGetProperty(key.Get(), kCardCertificateProperty, nullptr, 0, &cbCertificate, NCRYPT_SILENT_FLAG) != ERROR_SUCCESS)
        return;
    std::vector<BYTE> certificate(cbCertificate);
    if (NCryptGetProperty(key.Get(), kCardCertificateProperty, certificate.data(), cbCertificate, &cbCertificate, NCRYPT_SILENT_FLAG) != ERROR_SUCCESS)
        return;
    pCertificates->AddCertificate(certificate.data(), cbCertificate, entry.reader.c_str(), entry.key.c_str(),
                                  entry.dwLegacyKeySpec, ullInsertion);
}

void ImportFromReader(const wchar_t* pszReader, CCardCertificates* pCertificates, ULONGLONG ullInsertion)
{
    wchar_t szScope[kKeyPathChars];
    if (!FormatEnumScope(szScope, ARRAYSIZE(szScope), pszReader))
        return;
    CNCryptObject provider;
    if (NCryptOpenStorageProvider(provider.Put(), MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS)
        return;

    const std::vector<CardKeyEntry> keys = CollectKeys(provider.Get(), szScope, pszReader);
    for (const CardKeyEntry& entry : keys)
    {
        // Once the card has gone nothing more is read from the reader.
        if (!pCertificates->IsInsertionCurrent(pszReader, ullInsertion))
            break;
        ImportKey(provider.Get(), entry, pCertificates, ullInsertion);
    }
}
}

DWORD WINAPI ImportCardCertificates(LPVOID pvParam)
{
    // Freeing the start block ends the import and gives its reference back.
    std::unique_ptr<ImportThreadParam> pParam(static_cast<ImportThreadParam*>(pvParam));
    const CImportScope& import = pParam->import;
    ImportFromReader(import.Reader(), import.Certificates(), import.Insertion());
    return 0;
}
