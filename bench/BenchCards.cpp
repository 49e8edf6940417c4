#include "BenchCards.h"

#include <wincrypt.h>

#include <algorithm>

#include "BenchProcess.h"
#include "CryptHandles.h"

const std::vector<BYTE> kBenchAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0xB0, 0x85};

namespace
{
const wchar_t kTemplateFile[] = L"bench_card.der";
const wchar_t kMyStoreKey[] = L"Software\\Microsoft\\SystemCertificates\\MY";
const wchar_t kCertificatesKey[] = L"Certificates";
const wchar_t kCertificatesSubkey[] = L"Certificates\\";
// Wakes a watcher now and then even without a change notice: a missed notice costs at most this.
constexpr DWORD kRecheckMs = 20;

std::vector<BYTE> g_template;
size_t g_serialOffset = 0;
size_t g_cbSerial = 0;

// Length of the DER element at *pOffset; moves *pOffset past its header. False on a malformed header.
bool ReadHeader(const std::vector<BYTE>& der, size_t* pOffset, BYTE* pbTag, size_t* pcbContent)
{
    size_t offset = *pOffset;
    if (offset + 2 > der.size())
        return false;
    *pbTag = der[offset++];
    size_t cb = der[offset++];
    if (cb & 0x80)
    {
        const size_t cLengthBytes = cb & 0x7F;
        if (cLengthBytes == 0 || cLengthBytes > 4 || offset + cLengthBytes > der.size())
            return false;
        cb = 0;
        for (size_t i = 0; i < cLengthBytes; ++i)
            cb = (cb << 8) | der[offset++];
    }
    *pOffset = offset;
    *pcbContent = cb;
    return offset + cb <= der.size();
}

// Finds the serial number: certificate SEQUENCE, to-be-signed SEQUENCE, optional [0] version, INTEGER.
bool FindSerial(const std::vector<BYTE>& der, size_t* pOffset, size_t* pcb)
{
    size_t offset = 0;
    BYTE bTag = 0;
    size_t cb = 0;
    if (!ReadHeader(der, &offset, &bTag, &cb) || bTag != 0x30)
        return false;
    if (!ReadHeader(der, &offset, &bTag, &cb) || bTag != 0x30)
        return false;
    if (!ReadHeader(der, &offset, &bTag, &cb))
        return false;
    if (bTag == 0xA0)
    {
        offset += cb;
        if (!ReadHeader(der, &offset, &bTag, &cb))
            return false;
    }
    if (bTag != 0x02 || cb < 3)
        return false;
    *pOffset = offset;
    *pcb = cb;
    return true;
}

std::wstring Hex(const BYTE* pb, DWORD cb)
{
    static const wchar_t s_szDigits[] = L"0123456789ABCDEF";
    std::wstring text;
    for (DWORD i = 0; i < cb; ++i)
    {
        text += s_szDigits[pb[i] >> 4];
        text += s_szDigits[pb[i] & 0x0F];
    }
    return text;
}

std::wstring Thumbprint(const BYTE* pb, DWORD cb)
{
    BYTE rgbHash[20] = {};
    DWORD cbHash = sizeof(rgbHash);
    if (!CryptHashCertificate(0, CALG_SHA1, 0, pb, cb, rgbHash, &cbHash))
        return std::wstring();
    return Hex(rgbHash, cbHash);
}

CThumbprints ThumbprintsInMy()
{
    CThumbprints thumbprints;
    CCertStore store(CertOpenSystemStoreW(0, L"MY"));
    if (!store)
        return thumbprints;
    for (PCCERT_CONTEXT pCert = CertEnumCertificatesInStore(store.Get(), nullptr); pCert != nullptr;
         pCert = CertEnumCertificatesInStore(store.Get(), pCert))
    {
        BYTE rgbHash[20] = {};
        DWORD cbHash = sizeof(rgbHash);
        if (CertGetCertificateContextProperty(pCert, CERT_SHA1_HASH_PROP_ID, rgbHash, &cbHash))
            thumbprints.push_back(Hex(rgbHash, cbHash));
    }
    return thumbprints;
}
}  // namespace

bool LoadCertificateTemplate()
{
    g_template = ReadFileBytes(BenchProgramPath(kTemplateFile));
    if (g_template.empty())
        return false;
    return FindSerial(g_template, &g_serialOffset, &g_cbSerial);
}

std::vector<BYTE> MakeCertificate(DWORD dwIndex)
{
    std::vector<BYTE> der(g_template);
    // The last two bytes of the serial carry the index; the first byte, and so the sign, stays.
    der[g_serialOffset + g_cbSerial - 2] = static_cast<BYTE>(dwIndex >> 8);
    der[g_serialOffset + g_cbSerial - 1] = static_cast<BYTE>(dwIndex);
    return der;
}

std::vector<SimKey> MakeCardKeys(DWORD dwCard, DWORD cKeys)
{
    static const DWORD s_rgdwSpecs[] = {AT_SIGNATURE, AT_KEYEXCHANGE, 0};
    std::vector<SimKey> keys;
    for (DWORD i = 0; i < cKeys; ++i)
    {
        SimKey key;
        key.name = L"bench-key-" + std::to_wstring(i);
        key.legacyKeySpec = s_rgdwSpecs[i % ARRAYSIZE(s_rgdwSpecs)];
        key.hasCertificate = true;
        key.certificate = MakeCertificate(dwCard * 100 + i + 1);
        keys.push_back(key);
    }
    return keys;
}

CThumbprints ThumbprintsOf(const std::vector<SimKey>& keys)
{
    CThumbprints thumbprints;
    for (const SimKey& key : keys)
        thumbprints.push_back(Thumbprint(key.certificate.data(), static_cast<DWORD>(key.certificate.size())));
    return thumbprints;
}

CMyStoreWatch::CMyStoreWatch() : m_event(CreateEventW(nullptr, FALSE, FALSE, nullptr))
{
    RegCreateKeyExW(HKEY_CURRENT_USER, kMyStoreKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_NOTIFY,
                    nullptr, m_key.Put(), nullptr);
}

size_t CMyStoreWatch::CountPresent(const CThumbprints& certificates) const
{
    const CThumbprints inStore = ThumbprintsInMy();
    size_t cPresent = 0;
    for (const std::wstring& thumbprint : certificates)
    {
        if (std::find(inStore.begin(), inStore.end(), thumbprint) != inStore.end())
            ++cPresent;
    }
    return cPresent;
}

bool CMyStoreWatch::WaitFor(const CThumbprints& certificates, bool bPresent, DWORD dwTimeoutMs)
{
    const ULONGLONG ullDeadline = GetTickCount64() + dwTimeoutMs;
    // The program under test writes the registry many times per card: a full look on every write
    // would compete with it for the Wine server. One query of the key count tells whether anything
    // was added or deleted since the last full look; the periodic recheck looks in full regardless.
    LONG cLastLooked = -2;
    bool bRecheck = true;
    for (;;)
    {
        // Armed before the look, so a change between the look and the wait still wakes it.
        RegNotifyChangeKeyValue(m_key.Get(), TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                                m_event.Get(), TRUE);
        const LONG cKeys = CertificateKeyCount();
        if (bRecheck || cKeys != cLastLooked || cKeys < 0)
        {
            cLastLooked = cKeys;
            if (RegistryShows(certificates, bPresent) &&
                CountPresent(certificates) == (bPresent ? certificates.size() : 0))
                return true;
        }
        const ULONGLONG ullNow = GetTickCount64();
        if (ullNow >= ullDeadline)
            return false;
        bRecheck = WaitForSingleObject(m_event.Get(), static_cast<DWORD>(std::min<ULONGLONG>(
                                                          ullDeadline - ullNow, kRecheckMs))) == WAIT_TIMEOUT;
    }
}

LONG CMyStoreWatch::CertificateKeyCount() const
{
    CRegKeyHandle key;
    DWORD cSubkeys = 0;
    if (RegOpenKeyExW(m_key.Get(), kCertificatesKey, 0, KEY_READ, key.Put()) != ERROR_SUCCESS ||
        RegQueryInfoKeyW(key.Get(), nullptr, nullptr, nullptr, &cSubkeys, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return -1;
    return static_cast<LONG>(cSubkeys);
}

bool CMyStoreWatch::RegistryShows(const CThumbprints& certificates, bool bPresent) const
{
    for (const std::wstring& thumbprint : certificates)
    {
        CRegKeyHandle key;
        const bool bFound = RegOpenKeyExW(m_key.Get(), (kCertificatesSubkey + thumbprint).c_str(), 0, KEY_READ,
                                          key.Put()) == ERROR_SUCCESS;
        if (bFound != bPresent)
            return false;
    }
    return true;
}

void ClearMyStore()
{
    CCertStore store(CertOpenSystemStoreW(0, L"MY"));
    if (!store)
        return;
    std::vector<PCCERT_CONTEXT> contexts;
    for (PCCERT_CONTEXT pCert = CertEnumCertificatesInStore(store.Get(), nullptr); pCert != nullptr;
         pCert = CertEnumCertificatesInStore(store.Get(), pCert))
        contexts.push_back(CertDuplicateCertificateContext(pCert));
    // Deleted after the walk: deleting the walk's current certificate never ends it under Wine.
    for (PCCERT_CONTEXT pCert : contexts)
        CertDeleteCertificateFromStore(pCert);
    if (!contexts.empty())
        CertControlStore(store.Get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
}
