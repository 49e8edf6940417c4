#include "StaleCertSweep.h"

#include <windows.h>
#include <wincrypt.h>

#include <vector>

#include "CardTypeRules.h"
#include "CertOwner.h"
#include "CryptHandles.h"
#include "MyStore.h"
#include "SecureWipe.h"

namespace
{
bool IsBoundToSmartCardProvider(PCCERT_CONTEXT pCert)
{
    DWORD cb = 0;
    if (!CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb) || cb == 0)
        return false;
    std::vector<BYTE> buffer(cb);
    const DWORD cbReported = cb;
    bool bMatch = false;
    if (CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &cb))
    {
        const CRYPT_KEY_PROV_INFO* pInfo = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        bMatch = IsSmartCardProviderName(pInfo->pwszProvName);
    }
    SecureWipe(buffer.data(), cbReported);
    return bMatch;
}
}

size_t RemoveStaleCardCertificates()
{
    // Taking turns with the listener's writes keeps either from writing back what the other deleted.
    CMyStoreWriteGuard storeGuard;
    CCertStore store(OpenMyStore());
    if (!store.Get())
        return 0;

    // Deleting the walk's current certificate can keep some implementations' enumeration from
    // ending, so the walk only collects and the deletes come after it.
    std::vector<CCertContext> matches;
    for (PCCERT_CONTEXT pCert = CertEnumCertificatesInStore(store.Get(), nullptr); pCert != nullptr;
         pCert = CertEnumCertificatesInStore(store.Get(), pCert))
    {
        if (IsBoundToSmartCardProvider(pCert) && IsOursOrStale(OwnerOf(pCert)))
            matches.emplace_back(CertDuplicateCertificateContext(pCert));
    }
    // Each delete consumes its context, whatever the result.
    size_t cDeleted = 0;
    for (CCertContext& match : matches)
    {
        if (CertDeleteCertificateFromStore(match.Detach()))
            ++cDeleted;
    }
    if (!matches.empty())
        CommitStore(store.Get());
    return cDeleted;
}
