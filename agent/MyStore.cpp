#include "MyStore.h"

#include "CertOwner.h"
#include "CryptHandles.h"

// Never deleted: a detached import that is still in card I/O when the process exits may yet reach it
// after static destructors have run.
CCriticalSection g_csMyStoreWrite(CCriticalSection::kNeverDeleted);

namespace
{

// The store's own context for a certificate with pCert's content, or an empty holder.
CCertContext FindSameCertificate(HCERTSTORE hStore, PCCERT_CONTEXT pCert)
{
    if (!hStore || !pCert)
        return CCertContext();
    BYTE rgbHash[20];
    DWORD cbHash = sizeof(rgbHash);
    if (!CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, rgbHash, &cbHash))
        return CCertContext();
    CRYPT_HASH_BLOB hash = {cbHash, rgbHash};
    return CCertContext(CertFindCertificateInStore(hStore, pCert->dwCertEncodingType, 0, CERT_FIND_SHA1_HASH, &hash, nullptr));
}
}

PFN_CERTCONTROLSTORE g_pfnCertControlStoreForTesting = CertControlStore;

HCERTSTORE OpenMyStore()
{
    return CertOpenSystemStoreW(0, L"MY");
}

CMyStoreWriteGuard::CMyStoreWriteGuard()
{
    g_csMyStoreWrite.Enter();
}

CMyStoreWriteGuard::~CMyStoreWriteGuard()
{
    g_csMyStoreWrite.Leave();
}

bool ResyncStore(HCERTSTORE hStore)
{
    if (!hStore)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return g_pfnCertControlStoreForTesting(hStore, 0, CERT_STORE_CTRL_RESYNC, nullptr) != FALSE;
}

bool CommitStore(HCERTSTORE hStore)
{
    if (!hStore)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return g_pfnCertControlStoreForTesting(hStore, 0, CERT_STORE_CTRL_COMMIT, nullptr) != FALSE;
}

void DeleteOwnCopy(HCERTSTORE hStore, PCCERT_CONTEXT pCert)
{
    CCertContext inStore = FindSameCertificate(hStore, pCert);
    // The delete consumes the context it is given, whether or not it succeeds.
    if (inStore && IsOursOrStale(OwnerOf(inStore.Get())))
        CertDeleteCertificateFromStore(inStore.Detach());
}
