#pragma once
// Certificates of the test fixtures and the "MY" store as another handle sees it.
#include <windows.h>

#include <string>
#include <vector>

#include "TestLib.h"

inline std::vector<BYTE> FixtureCert(const wchar_t* pszName)
{
    return ReadFileBytes(FixturePath(pszName));
}

// The certificate in a fresh view of "MY" with exactly these bytes, or null.
inline const CMyCertificate* FindIn(const std::vector<CMyCertificate>& certificates, const std::vector<BYTE>& der)
{
    for (const CMyCertificate& cert : certificates)
    {
        if (cert.der == der)
            return &cert;
    }
    return nullptr;
}

inline size_t CountSmartCardBound(const std::vector<CMyCertificate>& certificates)
{
    size_t c = 0;
    for (const CMyCertificate& cert : certificates)
    {
        if (cert.provName == L"Microsoft Base Smart Card Crypto Provider" ||
            cert.provName == L"Microsoft Smart Card Key Storage Provider")
            ++c;
    }
    return c;
}
