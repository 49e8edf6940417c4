#pragma once
// Owners of certificate-store and CNG handles.
#include "Handles.h"

#include <wincrypt.h>
#include <ncrypt.h>

struct CCertStoreTraits
{
    static HCERTSTORE Invalid() { return nullptr; }
    static void Close(HCERTSTORE h) { CertCloseStore(h, 0); }
};
using CCertStore = CUniqueHandle<HCERTSTORE, CCertStoreTraits>;

// Provider and key handles.
struct CNCryptObjectTraits
{
    static NCRYPT_HANDLE Invalid() { return 0; }
    static void Close(NCRYPT_HANDLE h) { NCryptFreeObject(h); }
};
using CNCryptObject = CUniqueHandle<NCRYPT_HANDLE, CNCryptObjectTraits>;

// Buffers that NCrypt allocates for the caller (key names, enumeration states).
struct CNCryptBufferTraits
{
    static PVOID Invalid() { return nullptr; }
    static void Close(PVOID pv) { NCryptFreeBuffer(pv); }
};
using CNCryptBuffer = CUniqueHandle<PVOID, CNCryptBufferTraits>;

// A certificate context: one reference on it, dropped with CertFreeCertificateContext. A context
// handed to CertDeleteCertificateFromStore is consumed by that call, so Detach it first.
struct CCertContextTraits
{
    static PCCERT_CONTEXT Invalid() { return nullptr; }
    static void Close(PCCERT_CONTEXT p) { CertFreeCertificateContext(p); }
};
using CCertContext = CUniqueHandle<PCCERT_CONTEXT, CCertContextTraits>;
