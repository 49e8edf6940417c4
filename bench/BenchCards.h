#pragma once
// Cards of the agent benchmark: certificates made from one test certificate, the keys that carry
// them, and the user's "MY" store as another process sees it when it opens the store afresh.
#include <windows.h>

#include <string>
#include <vector>

#include "Handles.h"
#include "SimControl.h"

// The registered card type's ATR (the agent's registration check passes for it).
extern const std::vector<BYTE> kBenchAtr;

// Reads the template certificate beside the driver; false when it is missing.
bool LoadCertificateTemplate();
// A certificate of its own for each index: the template with the index in its serial number.
std::vector<BYTE> MakeCertificate(DWORD dwIndex);
// The keys of card number dwCard with cKeys keys, each with a certificate no other card has; the
// legacy key specs alternate so both of the agent's key-provider bindings are exercised.
std::vector<SimKey> MakeCardKeys(DWORD dwCard, DWORD cKeys);

// SHA-1 thumbprints in upper-case hex: the names of the certificates' registry keys under "MY".
using CThumbprints = std::vector<std::wstring>;
CThumbprints ThumbprintsOf(const std::vector<SimKey>& keys);

class CMyStoreWatch
{
public:
    CMyStoreWatch();
    bool IsReady() const { return m_key && m_event; }
    // Waits until a fresh view of "MY" holds every one of the certificates (bPresent) or none of
    // them; false when the deadline passed first.
    bool WaitFor(const CThumbprints& certificates, bool bPresent, DWORD dwTimeoutMs);
    // Certificates of the set that a fresh view holds.
    size_t CountPresent(const CThumbprints& certificates) const;

private:
    // What the registry says: a key per certificate. Cheaper than a fresh view of the store, so the
    // watcher takes the store's view only once the registry agrees.
    bool RegistryShows(const CThumbprints& certificates, bool bPresent) const;
    // How many certificates the registry holds now (one query); -1 when unknown.
    LONG CertificateKeyCount() const;

    CRegKeyHandle m_key;    // the store's registry key, watched for any change below it
    CKernelHandle m_event;  // signalled by the registry on a change
};

// Empties "MY" (what a failed round may have left there).
void ClearMyStore();
