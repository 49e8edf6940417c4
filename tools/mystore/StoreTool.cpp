// mystore: prints the current user's "MY" store with the key each certificate is bound to and its
// description, or adds a certificate to it:
//   mystore [add <file.der> <provider> <container> <provtype> <keyspec>]
#include "CryptHandles.h"

#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace
{
// Prints one line per certificate: its simple display name, then the key-provider property when
// present, then the description property when present. It always returns 0 and prints "(empty)"
// when the store had no certificates.
int List(HCERTSTORE hStore)
{
    int count = 0;
    PCCERT_CONTEXT pCert = nullptr;
    // Handing the previous context back lets CertEnumCertificatesInStore release it, so nothing is
    // left to free once the loop ends on nullptr.
    while ((pCert = CertEnumCertificatesInStore(hStore, pCert)) != nullptr)
    {
        wchar_t szSubject[256] = {};
        CertGetNameStringW(pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, szSubject, ARRAYSIZE(szSubject));
        wprintf(L"  %ls", szSubject);
        DWORD cb = 0;
        // The first call passes no buffer and only learns the property's size. The second call
        // fills a buffer of that size, and the CRYPT_KEY_PROV_INFO's strings point into that
        // buffer.
        if (CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &cb) && cb > 0)
        {
            std::unique_ptr<BYTE[]> buffer(new BYTE[cb]);
            if (CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.get(), &cb))
            {
                auto* pInfo = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer.get());
                wprintf(L"  -> key \"%ls\" of \"%ls\" (type %lu, key spec %lu)",
                        pInfo->pwszContainerName ? pInfo->pwszContainerName : L"",
                        pInfo->pwszProvName ? pInfo->pwszProvName : L"", pInfo->dwProvType, pInfo->dwKeySpec);
            }
        }
        // The agent marks what it adds here; other programs' certificates usually carry none.
        wchar_t szDescription[256] = {};
        // One wchar_t is held back from the size given, so the zero-filled buffer still ends in
        // NUL when the property fills the rest.
        DWORD cbDescription = sizeof(szDescription) - sizeof(wchar_t);
        if (CertGetCertificateContextProperty(pCert, CERT_DESCRIPTION_PROP_ID, szDescription, &cbDescription))
            wprintf(L"  [%ls]", szDescription);
        wprintf(L"\n");
        ++count;
    }
    if (count == 0)
        wprintf(L"  (empty)\n");
    return 0;
}

// argv starts at the file name and holds, in order: file, provider, container, provider type, key
// spec.
int Add(HCERTSTORE hStore, wchar_t** argv)
{
    CFileHandle hFile(CreateFileW(argv[0], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!hFile)
    {
        fwprintf(stderr, L"mystore: cannot open %ls\n", argv[0]);
        return 1;
    }
    std::vector<BYTE> der(64 * 1024);
    DWORD cb = 0;
    if (!ReadFile(hFile.Get(), der.data(), static_cast<DWORD>(der.size()), &cb, nullptr))
        cb = 0;
    PCCERT_CONTEXT pCert = nullptr;
    // The store's own copy comes back in pCert and replaces any matching certificate already
    // there, so the key property set below lands on the stored certificate.
    if (!CertAddEncodedCertificateToStore(hStore, X509_ASN_ENCODING, der.data(), cb, CERT_STORE_ADD_REPLACE_EXISTING,
                                          &pCert))
    {
        fwprintf(stderr, L"mystore: %ls is not a certificate\n", argv[0]);
        return 1;
    }
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszProvName = argv[1];
    info.pwszContainerName = argv[2];
    // Both numbers are read as decimal, and text that is not a number gives 0.
    info.dwProvType = wcstoul(argv[3], nullptr, 10);
    info.dwKeySpec = wcstoul(argv[4], nullptr, 10);
    BOOL bOk = CertSetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
    CertFreeCertificateContext(pCert);
    // Wine writes registry stores only on commit; Windows writes through and ignores this.
    CertControlStore(hStore, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    // Only the property write decides the exit code; the commit's result is not checked.
    return bOk ? 0 : 1;
}
}  // namespace

int wmain(int argc, wchar_t** argv)
{
    CCertStore hStore(CertOpenSystemStoreW(0, L"MY"));
    if (!hStore)
    {
        fwprintf(stderr, L"mystore: cannot open MY (error %lu)\n", GetLastError());
        return 1;
    }
    // With no arguments the store is listed. "add" followed by exactly five more arguments adds a
    // certificate. Anything else prints the usage and exits with 2.
    if (argc == 1)
        return List(hStore.Get());
    if (argc == 7 && wcscmp(argv[1], L"add") == 0)
        return Add(hStore.Get(), argv + 2);
    fwprintf(stderr, L"usage: mystore [add <file.der> <provider> <container> <provtype> <keyspec>]\n");
    return 2;
}
