#pragma once
// The current user's "MY" store as the agent uses it. Some CryptoAPI implementations keep a
// system store's changes in the handle until an explicit commit, and a long-lived handle can
// write back what another handle deleted. So every change is made as resync, change, commit, and
// the agent's own writers (the listener and the sweep) take turns through one process-wide lock.
#include <windows.h>
#include <wincrypt.h>

#include "Handles.h"
#include "Locks.h"

HCERTSTORE OpenMyStore();

// The process-wide store-write lock; taken through CMyStoreWriteGuard, described there.
extern CCriticalSection g_csMyStoreWrite;

// The card listener's long-lived handle to "MY". Closed with the force flag: every context the
// listener recorded has been given up by then, and no context handed out may keep the handle's
// memory alive after its owner has gone.
struct CListenerStoreTraits
{
    static HCERTSTORE Invalid() { return nullptr; }
    static void Close(HCERTSTORE h) { CertCloseStore(h, CERT_CLOSE_STORE_FORCE_FLAG); }
};
using CListenerStore = CUniqueHandle<HCERTSTORE, CListenerStoreTraits>;

// Holds the process-wide store-write lock for a scope.
//
// The lock guards every resync-change-commit sequence on any of the agent's handles to "MY". Lock
// order: the card listener's lock (CardCertificates.h) is taken first when both are needed (the
// listener's adds and deletes); the sweep takes only this one. Nothing takes the listener's lock
// while holding this one. It is held across store I/O (the registry behind "MY"), never across card
// I/O or a wait on another thread. It is never deleted: a detached import may still reach it while
// the process exits.
class SCOPED_CAPABILITY CMyStoreWriteGuard
{
public:
    CMyStoreWriteGuard() ACQUIRE(g_csMyStoreWrite);
    ~CMyStoreWriteGuard() RELEASE();
    CMyStoreWriteGuard(const CMyStoreWriteGuard&) = delete;
    CMyStoreWriteGuard& operator=(const CMyStoreWriteGuard&) = delete;
};

// Re-reads the store so the handle sees what others changed. Only call with nothing uncommitted.
// False (GetLastError says why) when the store could not be read or there is no store.
bool ResyncStore(HCERTSTORE hStore);
// Writes the handle's changes to the store. False (GetLastError says why) when they were not written.
bool CommitStore(HCERTSTORE hStore);

// CertControlStore, unless a test has put a stand-in here to make resyncs or commits fail. Tests change
// it only while no store round runs.
using PFN_CERTCONTROLSTORE = BOOL(WINAPI*)(HCERTSTORE, DWORD, DWORD, const void*);
extern PFN_CERTCONTROLSTORE g_pfnCertControlStoreForTesting;

// Deletes from hStore the certificate with the same content as pCert, if the store still holds it and
// its copy there is this agent's or stale (CertOwner.h): a copy that another agent has added since,
// or someone else has put there, stays. Works for a context recorded before a resync, which the
// store no longer lists; pCert stays the caller's.
void DeleteOwnCopy(HCERTSTORE hStore, PCCERT_CONTEXT pCert);
