#include "MyStore.h"

namespace
{
// Created on first use; C++ makes that thread-safe, and it lives until the process ends.
struct CWriteLock
{
    CRITICAL_SECTION cs;
    CWriteLock() { InitializeCriticalSection(&cs); }
    ~CWriteLock() { DeleteCriticalSection(&cs); }
};

CRITICAL_SECTION& WriteLock()
{
    static CWriteLock s_lock;
    return s_lock.cs;
}
}

HCERTSTORE OpenMyStore()
{
    return CertOpenSystemStoreW(0, L"MY");
}

CMyStoreWriteGuard::CMyStoreWriteGuard()
{
    EnterCriticalSection(&WriteLock());
}

CMyStoreWriteGuard::~CMyStoreWriteGuard()
{
    LeaveCriticalSection(&WriteLock());
}

void ResyncStore(HCERTSTORE hStore)
{
    if (hStore)
        CertControlStore(hStore, 0, CERT_STORE_CTRL_RESYNC, nullptr);
}

void CommitStore(HCERTSTORE hStore)
{
    if (hStore)
        CertControlStore(hStore, 0, CERT_STORE_CTRL_COMMIT, nullptr);
}

PCCERT_CONTEXT FindSameCertificate(HCERTSTORE hStore, PCCERT_CONTEXT pCert)
{
    if (!hStore || !pCert)
        return nullptr;
    BYTE rgbHash[20];
    DWORD cbHash = sizeof(rgbHash);
    if (!CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, rgbHash, &cbHash))
        return nullptr;
    CRYPT_HASH_BLOB hash = {cbHash, rgbHash};
    return CertFindCertificateInStore(hStore, pCert->dwCertEncodingType, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
}

void DeleteCertificateAndRelease(HCERTSTORE hStore, PCCERT_CONTEXT pCert)
{
    if (!pCert)
        return;
    // The delete consumes the found context whether or not it succeeds.
    if (PCCERT_CONTEXT pInStore = FindSameCertificate(hStore, pCert))
        CertDeleteCertificateFromStore(pInStore);
    CertFreeCertificateContext(pCert);
}
