#include <windows.h>
#include <ncrypt.h>

#include <memory>
#include <string>
#include <vector>

#include "CardListener.h"
#include "KeyPath.h"

namespace
{
constexpr wchar_t kCardCertificateProperty[] = L"SmartCardKeyCertificate";

struct CardKeyEntry
{
    std::wstring reader;
    std::wstring key;
    DWORD dwLegacyKeySpec;
};

// Owner of one provider or key handle.
class CNCryptObject
{
public:
    CNCryptObject() = default;
    ~CNCryptObject() { if (m_h) NCryptFreeObject(m_h); }
    CNCryptObject(const CNCryptObject&) = delete;
    CNCryptObject& operator=(const CNCryptObject&) = delete;
    NCRYPT_HANDLE Get() const { return m_h; }
    NCRYPT_HANDLE* Put() { return &m_h; }

private:
    NCRYPT_HANDLE m_h = 0;
};

// The enumeration state belongs to the caller and is freed with NCryptFreeBuffer.
class CNCryptBuffer
{
public:
    CNCryptBuffer() = default;
    ~CNCryptBuffer() { if (m_pv) NCryptFreeBuffer(m_pv); }
    CNCryptBuffer(const CNCryptBuffer&) = delete;
    CNCryptBuffer& operator=(const CNCryptBuffer&) = delete;
    PVOID* Put() { return &m_pv; }

private:
    PVOID m_pv = nullptr;
};

std::vector<CardKeyEntry> CollectKeys(NCRYPT_PROV_HANDLE hProvider, const wchar_t* pszScope, const wchar_t* pszReader)
{
    std::vector<CardKeyEntry> keys;
    CNCryptBuffer enumState;
    NCryptKeyName* pKeyName = nullptr;
    // The first status other than success ends the walk, error or not; what came before is kept.
    while (NCryptEnumKeys(hProvider, pszScope, &pKeyName, enumState.Put(), NCRYPT_SILENT_FLAG) == ERROR_SUCCESS)
    {
        if (pKeyName->pszName != nullptr)
            keys.push_back(CardKeyEntry{pszReader, pKeyName->pszName, pKeyName->dwLegacyKeySpec});
        NCryptFreeBuffer(pKeyName);
        pKeyName = nullptr;
    }
    return keys;
}

void ImportKey(NCRYPT_PROV_HANDLE hProvider, const CardKeyEntry& entry, CCardCertificates* pCertificates, ULONGLONG ullInsertion)
{
    wchar_t szKeyPath[kKeyPathChars];
    if (!FormatKeyPath(szKeyPath, ARRAYSIZE(szKeyPath), entry.reader.c_str(), entry.key.c_str()))
        return;  // never open a key under a cut-off name

    CNCryptObject key;
    if (NCryptOpenKey(hProvider, reinterpret_cast<NCRYPT_KEY_HANDLE*>(key.Put()), szKeyPath, entry.dwLegacyKeySpec, NCRYPT_SILENT_FLAG) != ERROR_SUCCESS)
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
    if (NCryptOpenStorageProvider(reinterpret_cast<NCRYPT_PROV_HANDLE*>(provider.Put()), MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS)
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
    std::unique_ptr<ImportThreadParam> pParam(static_cast<ImportThreadParam*>(pvParam));
    std::unique_ptr<wchar_t[]> pszReader(pParam->pszReader);
    CCardCertificates* pCertificates = pParam->pCertificates;

    ImportFromReader(pszReader.get(), pCertificates, pParam->ullInsertion);

    pCertificates->EndImport();
    pCertificates->Release();
    return 0;
}
