/*
 * Lists the keys that the smart-card key storage provider enumerates for one reader, and for each
 * key reads its "SmartCardKeyCertificate" property. ListCardKeys first collects every key's name
 * and legacy key spec, then hands each key to ReadKeyCertificate. ReadKeyCertificate builds the
 * key's path, opens it, reads the property and sorts the outcome into a KeyCertificate, keeping
 * the provider status in the key. Only bytes that parse as an X.509 certificate get a subject, an
 * expiry date and an expired flag.
 */
#include "CardKeys.h"

#include "CardTypeCheck.h"
#include "CertText.h"
#include "CryptHandles.h"
#include "KeyPath.h"

namespace
{
const wchar_t kCertificateProperty[] = L"SmartCardKeyCertificate";

struct CCertContextTraits
{
    static PCCERT_CONTEXT Invalid() { return nullptr; }
    static void Close(PCCERT_CONTEXT p) { CertFreeCertificateContext(p); }
};
using CCertContext = CUniqueHandle<PCCERT_CONTEXT, CCertContextTraits>;

// Each step that fails ends the work. A path that does not fit or a key that will not open gives
// KeyUnopenable, a missing property gives None, any other read failure gives Unreadable, and bytes
// that do not parse give NotACertificate.
void ReadKeyCertificate(NCRYPT_PROV_HANDLE hProvider, const std::wstring& reader, CardKey* pKey)
{
    // The key's name as the agent makes it, or none: the agent skips a key whose path does not fit.
    wchar_t szPath[kKeyPathChars];
    if (!FormatKeyPath(szPath, ARRAYSIZE(szPath), reader.c_str(), pKey->name.c_str()))
    {
        pKey->status = NTE_INVALID_PARAMETER;
        pKey->certificate = KeyCertificate::KeyUnopenable;
        return;
    }
    CNCryptObject hKey;
    pKey->status = NCryptOpenKey(hProvider, hKey.Put(), szPath, pKey->dwLegacyKeySpec, NCRYPT_SILENT_FLAG);
    if (pKey->status != ERROR_SUCCESS)
    {
        pKey->certificate = KeyCertificate::KeyUnopenable;
        return;
    }
    DWORD cb = 0;
    // The first call only learns the property's size. The second fills der, which is emptied again
    // if that read fails.
    pKey->status = NCryptGetProperty(hKey.Get(), kCertificateProperty, nullptr, 0, &cb, NCRYPT_SILENT_FLAG);
    if (pKey->status == ERROR_SUCCESS)
    {
        pKey->der.resize(cb);
        pKey->status = NCryptGetProperty(hKey.Get(), kCertificateProperty, pKey->der.data(), cb, &cb,
                                         NCRYPT_SILENT_FLAG);
        pKey->der.resize(pKey->status == ERROR_SUCCESS ? cb : 0);
    }
    // NTE_NOT_FOUND from either call counts as no property, not as an unreadable one.
    if (pKey->status == NTE_NOT_FOUND)
    {
        pKey->certificate = KeyCertificate::None;
        return;
    }
    if (pKey->status != ERROR_SUCCESS)
    {
        pKey->certificate = KeyCertificate::Unreadable;
        return;
    }
    // What the store would accept: the agent adds the bytes as an X.509 certificate, nothing else.
    CCertContext cert(CertCreateCertificateContext(X509_ASN_ENCODING, pKey->der.data(),
                                                   static_cast<DWORD>(pKey->der.size())));
    if (!cert)
    {
        pKey->certificate = KeyCertificate::NotACertificate;
        return;
    }
    pKey->certificate = KeyCertificate::Certificate;
    pKey->subject = CertSubject(cert.Get());
    pKey->notAfter = UtcTimeText(cert.Get()->pCertInfo->NotAfter);
    pKey->bExpired = IsExpired(cert.Get());
}
}  // namespace

LONG ListCardKeys(const std::wstring& reader, std::vector<CardKey>* pKeys)
{
    CNCryptObject hProvider;
    LONG status = NCryptOpenStorageProvider(hProvider.Put(), kSmartCardKeyStorageProvider, 0);
    if (status != ERROR_SUCCESS)
        return status;

    wchar_t szScope[kKeyPathChars];
    if (!FormatEnumScope(szScope, ARRAYSIZE(szScope), reader.c_str()))
        return NTE_INVALID_PARAMETER;
    CNCryptBuffer enumState;
    for (;;)
    {
        NCryptKeyName* pKeyName = nullptr;
        PVOID pvState = enumState.Get();
        status = NCryptEnumKeys(hProvider.Get(), szScope, &pKeyName, &pvState, NCRYPT_SILENT_FLAG);
        // The first call allocates the state; from then on it is ours to free.
        if (!enumState && pvState != nullptr)
            enumState.Reset(pvState);
        if (status != ERROR_SUCCESS)
            break;
        // keyName frees the provider's name record at the end of each pass, after the name has
        // been copied into the key.
        CNCryptBuffer keyName(pKeyName);
        CardKey key;
        key.name = pKeyName->pszName ? pKeyName->pszName : L"";
        key.dwLegacyKeySpec = pKeyName->dwLegacyKeySpec;
        pKeys->push_back(key);
    }
    // Every key is listed before the first is opened, as in the import.
    for (CardKey& key : *pKeys)
        ReadKeyCertificate(hProvider.Get(), reader, &key);
    // status is still the one that ended the enumeration; each certificate read stores its own
    // status in its key, not here.
    return status == NTE_NO_MORE_ITEMS ? ERROR_SUCCESS : status;
}

const wchar_t* LegacyKeySpecWords(DWORD dwLegacyKeySpec)
{
    switch (dwLegacyKeySpec)
    {
    case AT_KEYEXCHANGE:
        return L"key exchange key";
    case AT_SIGNATURE:
        return L"signature key";
    case 0:
        return L"CNG key";
    default:
        return L"key of an unknown kind";
    }
}
