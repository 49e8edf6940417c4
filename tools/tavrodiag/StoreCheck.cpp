/*
 * Copies the current user's "MY" store into plain records. Each record holds a certificate's DER
 * bytes, subject and expiry text and, when present, the provider, container and key spec of the
 * key it is bound to. IsBoundToSmartCard then tells from such a record whether that key lies with
 * one of the two smart-card providers.
 */
#include "StoreCheck.h"

#include "CardTypeCheck.h"
#include "CertText.h"
#include "CryptHandles.h"

#include <memory>

LONG ReadMyStore(std::vector<StoreCertificate>* pCertificates)
{
    // Read-only: the diagnosis never changes the store.
    CCertStore hStore(CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                    CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, L"MY"));
    // When the store cannot be opened, the error is returned and nothing is added.
    if (!hStore)
        return static_cast<LONG>(GetLastError());
    PCCERT_CONTEXT pCert = nullptr;
    // Passing the previous context back frees it, so nothing is held once the enumeration returns
    // null.
    while ((pCert = CertEnumCertificatesInStore(hStore.Get(), pCert)) != nullptr)
    {
        StoreCertificate entry;
        entry.der.assign(pCert->pbCertEncoded, pCert->pbCertEncoded + pCert->cbCertEncoded);
        entry.subject = CertSubject(pCert);
        entry.notAfter = UtcTimeText(pCert->pCertInfo->NotAfter);
        DWORD cb = 0;
        // A certificate without the property, or with an empty one, is still listed, with bBound
        // false.
        if (CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb) && cb > 0)
        {
            std::unique_ptr<BYTE[]> buffer(new BYTE[cb]);
            if (CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.get(), &cb))
            {
                const auto* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.get());
                entry.bBound = true;
                // Null names become empty strings.
                entry.provider = pInfo->pwszProvName ? pInfo->pwszProvName : L"";
                entry.container = pInfo->pwszContainerName ? pInfo->pwszContainerName : L"";
                entry.dwKeySpec = pInfo->dwKeySpec;
            }
        }
        pCertificates->push_back(entry);
    }
    return ERROR_SUCCESS;
}

bool IsBoundToSmartCard(const StoreCertificate& certificate)
{
    // The comparison is exact and case-sensitive, so a provider name written in another case does
    // not match.
    return certificate.bBound &&
           (certificate.provider == kBaseSmartCardProvider || certificate.provider == kSmartCardKeyStorageProvider);
}
