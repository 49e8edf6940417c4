#pragma once
// The current user's "MY" store as the agent leaves it: every certificate with the key-provider
// information that binds it to a key, opened read-only.
#include <windows.h>

#include <string>
#include <vector>

struct StoreCertificate
{
    std::vector<BYTE> der;
    std::wstring subject;
    std::wstring notAfter;
    bool bBound = false;      // has key-provider information
    std::wstring provider;    // its provider name
    std::wstring container;   // its container (key) name
    DWORD dwKeySpec = 0;
};

// ERROR_SUCCESS, or why the store cannot be opened.
LONG ReadMyStore(std::vector<StoreCertificate>* pCertificates);

// Bound to "Microsoft Base Smart Card Crypto Provider" or "Microsoft Smart Card Key Storage Provider",
// compared exactly as the agent's sweep compares them.
bool IsBoundToSmartCard(const StoreCertificate& certificate);
