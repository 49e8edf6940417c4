#pragma once
// The current user's "MY" store as the agent uses it. Some CryptoAPI implementations keep a
// system store's changes in the handle until an explicit commit, and a long-lived handle can
// write back what another handle deleted. So every change is made as resync, change, commit, and
// the agent's own writers (the listener and the sweep) take turns through one process-wide lock.
#include <windows.h>
#include <wincrypt.h>

HCERTSTORE OpenMyStore();

// Held around every resync-change-commit sequence of the agent's store handles.
class CMyStoreWriteGuard
{
public:
    CMyStoreWriteGuard();
    ~CMyStoreWriteGuard();
    CMyStoreWriteGuard(const CMyStoreWriteGuard&) = delete;
    CMyStoreWriteGuard& operator=(const CMyStoreWriteGuard&) = delete;
};

// Re-reads the store so the handle sees what others changed. Only call with nothing uncommitted.
void ResyncStore(HCERTSTORE hStore);
void CommitStore(HCERTSTORE hStore);

// Deletes from hStore the certificate with the same content as pCert, if the store still holds it,
// and releases pCert. Works for a context recorded before a resync, which the store no longer lists.
void DeleteCertificateAndRelease(HCERTSTORE hStore, PCCERT_CONTEXT pCert);

// The store's own context for a certificate with pCert's content, or null; the caller releases it.
PCCERT_CONTEXT FindSameCertificate(HCERTSTORE hStore, PCCERT_CONTEXT pCert);
