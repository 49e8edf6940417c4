#include "CertImport.h"

#include <ncrypt.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "AgentLog.h"
#include "CryptHandles.h"
#include "EventLog.h"
#include "KeyPath.h"

namespace
{
constexpr wchar_t kCardCertificateProperty[] = L"SmartCardKeyCertificate";
// An import that ended early (a read failed, or the card changed under it) runs again for the card
// now in the reader, this many times in all, after a pause each time.
constexpr int kImportAttempts = 4;
constexpr DWORD kRetryPauseMs = 250;

// A record that NCryptEnumKeys allocates for its caller.
struct CKeyNameTraits
{
    static NCryptKeyName* Invalid() { return nullptr; }
    static void Close(NCryptKeyName* p) { NCryptFreeBuffer(p); }
};
using CKeyName = CUniqueHandle<NCryptKeyName*, CKeyNameTraits>;

struct CardKeyEntry
{
    std::wstring reader;
    std::wstring key;
    DWORD dwLegacyKeySpec;
};

enum class KeyResult
{
    Done,    // imported, or nothing to import (no certificate, a name too long for a key path)
    Failed,  // the key or its certificate could not be read: worth another try
};

enum class PassResult
{
    Complete,
    Incomplete,      // something could not be read: try again
    InsertionEnded,  // the card's removal has been reported: nothing more to do
};

// Every key is collected before the first is opened. False when the walk ended with an error rather
// than at its end; the keys found before the error are kept all the same.
bool CollectKeys(NCRYPT_PROV_HANDLE hProvider, const wchar_t* pszScope, const wchar_t* pszReader,
                 std::vector<CardKeyEntry>* pKeys)
{
    // The enumeration state belongs to the caller and is freed with NCryptFreeBuffer.
    CNCryptBuffer enumState;
    PVOID* ppEnumState = enumState.Put();
    for (;;)
    {
        CKeyName keyName;
        const SECURITY_STATUS status = NCryptEnumKeys(hProvider, pszScope, keyName.Put(), ppEnumState, NCRYPT_SILENT_FLAG);
        if (status != ERROR_SUCCESS && status != NTE_NO_MORE_ITEMS)
            DebugLogF(L"reader \"%ls\": the key list ended with %ls", pszReader, StatusForLog(status).c_str());
        if (status != ERROR_SUCCESS)
            return status == NTE_NO_MORE_ITEMS;
        if (keyName && keyName.Get()->pszName != nullptr)
            pKeys->push_back(CardKeyEntry{pszReader, keyName.Get()->pszName, keyName.Get()->dwLegacyKeySpec});
    }
}

// Reads the key's certificate into the batch; the store is written once the whole card has been read.
KeyResult ReadKeyCertificate(NCRYPT_PROV_HANDLE hProvider, const CardKeyEntry& entry, std::vector<CardCertificate>* pBatch)
{
    wchar_t szKeyPath[kKeyPathChars];
    if (!FormatKeyPath(szKeyPath, ARRAYSIZE(szKeyPath), entry.reader.c_str(), entry.key.c_str()))
    {
        DebugLogF(L"key \"%ls\" in reader \"%ls\" skipped: the name is too long for a key path", entry.key.c_str(),
                  entry.reader.c_str());
        return KeyResult::Done;  // never open a key under a cut-off name
    }

    CNCryptObject key;
    const SECURITY_STATUS openStatus =
        NCryptOpenKey(hProvider, key.Put(), szKeyPath, entry.dwLegacyKeySpec, NCRYPT_SILENT_FLAG);
    if (openStatus != ERROR_SUCCESS)
    {
        DebugLogF(L"key \"%ls\" in reader \"%ls\" could not be opened: %ls", entry.key.c_str(), entry.reader.c_str(),
                  StatusForLog(openStatus).c_str());
        return KeyResult::Failed;
    }
    DWORD cbCertificate = 0;
    const SECURITY_STATUS status =
        NCryptGetProperty(key.Get(), kCardCertificateProperty, nullptr, 0, &cbCertificate, NCRYPT_SILENT_FLAG);
    if (status == NTE_NOT_FOUND)
    {
        DebugLogF(L"key \"%ls\" in reader \"%ls\" skipped: no certificate on the key", entry.key.c_str(),
                  entry.reader.c_str());
        return KeyResult::Done;
    }
    if (status != ERROR_SUCCESS)
    {
        DebugLogF(L"key \"%ls\" in reader \"%ls\": its certificate could not be read: %ls", entry.key.c_str(),
                  entry.reader.c_str(), StatusForLog(status).c_str());
        return KeyResult::Failed;
    }
    CardCertificate certificate;
    certificate.encoded.resize(cbCertificate);
    const SECURITY_STATUS readStatus = NCryptGetProperty(key.Get(), kCardCertificateProperty, certificate.encoded.data(),
                                                         cbCertificate, &cbCertificate, NCRYPT_SILENT_FLAG);
    if (readStatus != ERROR_SUCCESS)
    {
        DebugLogF(L"key \"%ls\" in reader \"%ls\": its certificate could not be read: %ls", entry.key.c_str(),
                  entry.reader.c_str(), StatusForLog(readStatus).c_str());
        return KeyResult::Failed;
    }
    certificate.encoded.resize(cbCertificate);
    certificate.container = entry.key;
    certificate.dwLegacyKeySpec = entry.dwLegacyKeySpec;
    pBatch->push_back(std::move(certificate));
    return KeyResult::Done;
}

// One pass over the card, which counts the certificates it read; keys already done by an earlier pass
// of this import are skipped, so a
// second pass adds and records nothing twice. What the pass read is added in one store round.
PassResult ImportPass(const CImportScope& import, std::set<std::wstring>* pDoneKeys, size_t* pcCertificatesRead)
{
    wchar_t szScope[kKeyPathChars];
    if (!FormatEnumScope(szScope, ARRAYSIZE(szScope), import.Reader()))
    {
        DebugLogF(L"reader \"%ls\": nothing imported, the reader name is too long for a key path", import.Reader());
        return PassResult::Complete;
    }
    CNCryptObject provider;
    const SECURITY_STATUS providerStatus =
        NCryptOpenStorageProvider(provider.Put(), MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0);
    if (providerStatus != ERROR_SUCCESS)
    {
        DebugLogF(L"reader \"%ls\": the key storage provider could not be opened: %ls", import.Reader(),
                  StatusForLog(providerStatus).c_str());
        return PassResult::Incomplete;
    }

    std::vector<CardKeyEntry> keys;
    bool bComplete = CollectKeys(provider.Get(), szScope, import.Reader(), &keys);
    std::vector<CardCertificate> batch;
    for (const CardKeyEntry& entry : keys)
    {
        // Once the card has gone nothing more is read from the reader, and nothing read is added.
        if (!import.Certificates()->IsInsertionCurrent(import.Reader(), import.Insertion()))
        {
            DebugLogF(L"reader \"%ls\": the card has left, the import ends before key \"%ls\"", import.Reader(),
                      entry.key.c_str());
            return PassResult::InsertionEnded;
        }
        if (pDoneKeys->count(entry.key) != 0)
            continue;
        if (ReadKeyCertificate(provider.Get(), entry, &batch) == KeyResult::Done)
            pDoneKeys->insert(entry.key);
        else
            bComplete = false;
    }
    *pcCertificatesRead += batch.size();
    import.Certificates()->AddCertificates(&batch, import.Reader(), import.Insertion());
    // A certificate counts only once its commit succeeded: after a failed store round its key is read
    // and added again on the next pass.
    for (const CardCertificate& certificate : batch)
    {
        if (!certificate.bRetry)
            continue;
        pDoneKeys->erase(certificate.container);
        bComplete = false;
    }
    return bComplete ? PassResult::Complete : PassResult::Incomplete;
}

void ImportFromReader(const CImportScope& import)
{
    std::set<std::wstring> doneKeys;
    size_t cCertificatesRead = 0;
    for (int iAttempt = 0; iAttempt < kImportAttempts; ++iAttempt)
    {
        if (iAttempt > 0)
            DebugLogF(L"reader \"%ls\": import incomplete, attempt %d of %d follows", import.Reader(), iAttempt + 1,
                      kImportAttempts);
        if (iAttempt > 0 && !import.Certificates()->PauseUnlessClosed(kRetryPauseMs))
            return;
        if (!import.Certificates()->IsInsertionCurrent(import.Reader(), import.Insertion()))
            return;
        const PassResult result = ImportPass(import, &doneKeys, &cCertificatesRead);
        if (result == PassResult::Complete)
        {
            DebugLogF(L"reader \"%ls\": import done, keys handled: %lu", import.Reader(),
                      static_cast<unsigned long>(doneKeys.size()));
            if (cCertificatesRead == 0)
                ReportProgramEvent(EVENT_CARD_WITHOUT_CERTIFICATES,
                                   {import.Reader(), std::to_wstring(doneKeys.size())});
        }
        if (result != PassResult::Incomplete)
            return;
    }
    DebugLogF(L"reader \"%ls\": import given up after %d attempts", import.Reader(), kImportAttempts);
    ReportProgramEvent(EVENT_IMPORT_GIVEN_UP,
                       {import.Reader(), std::to_wstring(kImportAttempts), std::to_wstring(doneKeys.size())});
}
}

void CALLBACK ImportCardCertificates(PTP_CALLBACK_INSTANCE, PVOID pvParam)
{
    // Freeing the start block ends the import and gives its reference back.
    std::unique_ptr<ImportThreadParam> pParam(static_cast<ImportThreadParam*>(pvParam));
    ImportFromReader(pParam->import);
}
