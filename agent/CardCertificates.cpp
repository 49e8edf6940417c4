#include "CardCertificates.h"

#include "AgentLog.h"
#include "CardTypeRules.h"
#include "CertOwner.h"
#include "MyStore.h"

struct CCardCertificates::CPendingAdd
{
    std::vector<CardCertificate>* pBatch;
    std::vector<CCertContext>* pPrepared;  // one per entry of the batch; empty where it cannot be added
    const wchar_t* pszReader;
    ULONGLONG ullInsertion;
    bool bDone;  // written and read under m_lock
};

CCardCertificates::CCardCertificates()
    : m_store(OpenMyStore()), m_bClosed(false), m_cRunningImports(0),
      m_hClosed(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

CCardCertificates::~CCardCertificates()
{
    // Contexts still recorded (a close that could not delete them) are released, not deleted; the
    // store closes after them.
    m_readerCertificates.clear();
}

ULONGLONG CCardCertificates::InsertionOf(const wchar_t* pszReader) const
{
    const auto it = m_readerInsertions.find(pszReader);
    return it == m_readerInsertions.end() ? 0 : it->second;
}

bool CCardCertificates::BeginImport(const wchar_t* pszReader, ULONGLONG* pullInsertion)
{
    CSrwExclusiveGuard guard(m_stateLock);
    if (m_bClosed)
        return false;
    *pullInsertion = InsertionOf(pszReader);
    ++m_cRunningImports;
    return true;
}

void CCardCertificates::EndImport()
{
    CSrwExclusiveGuard guard(m_stateLock);
    if (--m_cRunningImports == 0)
        WakeAllConditionVariable(&m_importsDone);
}

bool CCardCertificates::IsInsertionCurrent(const wchar_t* pszReader, ULONGLONG ullInsertion)
{
    CSrwExclusiveGuard guard(m_stateLock);
    return !m_bClosed && InsertionOf(pszReader) == ullInsertion;
}

namespace
{
// The certificate as a context of its own, marked and bound to its key, ready to be added; empty when
// the bytes are not a certificate or a property could not be set. Marked before it is bound, so that
// the binding is its last property, as Wine's CRYPT32 needs: it corrupts its heap reading back a
// certificate whose key-provider information is followed by another property. The properties travel
// with the one add, so the store never holds a certificate of ours that is bound without the mark that
// lets a sweep remove it, and setting them costs no store work (on Wine, each property set on a
// registry store's certificate costs about a millisecond).
CCertContext PrepareBoundCertificate(const CardCertificate& certificate, const wchar_t* pszReader)
{
    const wchar_t* pszContainer = certificate.container.c_str();
    CCertContext cert(CertCreateCertificateContext(X509_ASN_ENCODING, certificate.encoded.data(),
                                                   static_cast<DWORD>(certificate.encoded.size())));
    if (!cert)
    {
        DebugLogF(L"key \"%ls\" in reader \"%ls\": certificate not added, it is not a certificate: %ls", pszContainer,
                  pszReader, StatusForLog(GetLastError()).c_str());
        return CCertContext();
    }
    // The store looks the certificate up by its hash, which CRYPT32 then keeps as a property: computed
    // now, it comes before the binding.
    BYTE rgbHash[20];
    DWORD cbHash = sizeof(rgbHash);
    CertGetCertificateContextProperty(cert.Get(), CERT_SHA1_HASH_PROP_ID, rgbHash, &cbHash);
    const KeyProvBinding binding = KeyProvBindingForLegacySpec(certificate.dwLegacyKeySpec);
    CRYPT_KEY_PROV_INFO info = {};
    info.pwszContainerName = const_cast<wchar_t*>(pszContainer);
    info.pwszProvName = const_cast<wchar_t*>(binding.pszProvName);
    info.dwProvType = binding.dwProvType;
    info.dwKeySpec = binding.dwKeySpec;
    if (!MarkAsOurs(cert.Get()) || !CertSetCertificateContextProperty(cert.Get(), CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    {
        DebugLogF(L"key \"%ls\" in reader \"%ls\": certificate not added, it could not be marked or bound: %ls",
                  pszContainer, pszReader, StatusForLog(GetLastError()).c_str());
        return CCertContext();
    }
    return cert;
}
}

void CCardCertificates::AddCertificates(std::vector<CardCertificate>* pBatch, const wchar_t* pszReader,
                                        ULONGLONG ullInsertion)
{
    // Built before any lock is taken: nothing here touches the store.
    std::vector<CCertContext> prepared;
    prepared.reserve(pBatch->size());
    for (CardCertificate& certificate : *pBatch)
    {
        certificate.bAdded = false;
        certificate.bRetry = false;
        prepared.push_back(PrepareBoundCertificate(certificate, pszReader));
    }
    if (pBatch->empty())
        return;

    CPendingAdd mine = {pBatch, &prepared, pszReader, ullInsertion, false};
    {
        CSrwExclusiveGuard state(m_stateLock);
        m_pendingAdds.push_back(&mine);
    }
    std::vector<std::wstring> log;  // the round's lines, written after m_lock is left
    {
        // While another import's round runs this waits here; when it gets the lock, either that round took
        // this batch too (and is done with it) or this import runs the round for every batch handed over.
        CLockGuard guard(m_lock);
        if (mine.bDone)
            return;
        std::vector<CPendingAdd*> round;
        {
            CSrwExclusiveGuard state(m_stateLock);
            round.swap(m_pendingAdds);
        }
        RunAddRound(round, &log);
    }
    for (const std::wstring& line : log)
        DebugLogF(L"%ls", line.c_str());
}

std::vector<CCardCertificates::CPendingAdd*> CCardCertificates::CurrentBatches(const std::vector<CPendingAdd*>& round,
                                                                             std::vector<std::wstring>* pLog)
{
    std::vector<CPendingAdd*> current;
    std::vector<CPendingAdd*> ended;
    {
        CSrwExclusiveGuard state(m_stateLock);
        for (CPendingAdd* pAdd : round)
        {
            pAdd->bDone = true;
            // An insertion that has ended adds nothing: its removal is under way, and what this round
            // added after that removal had looked would stay in the store.
            const bool bCurrent = !m_bClosed && InsertionOf(pAdd->pszReader) == pAdd->ullInsertion;
            (bCurrent ? current : ended).push_back(pAdd);
        }
    }
    for (const CPendingAdd* pAdd : ended)
    {
        if (IsDebugLogOn())
            pLog->push_back(std::wstring(L"reader \"") + pAdd->pszReader + L"\": " +
                            std::to_wstring(pAdd->pBatch->size()) +
                            L" certificates not added, the card has left or the agent stops");
    }
    return current;
}

namespace
{
void MarkForRetry(std::vector<CardCertificate>* pBatch, const std::vector<CCertContext>& prepared)
{
    for (size_t i = 0; i < pBatch->size(); ++i)
        (*pBatch)[i].bRetry = static_cast<bool>(prepared[i]);
}
}

void CCardCertificates::RunAddRound(const std::vector<CPendingAdd*>& round, std::vector<std::wstring>* pLog)
{
    const std::vector<CPendingAdd*> current = CurrentBatches(round, pLog);
    if (current.empty())
        return;
    // Room for the records is made first, so nothing can fail between the commit and the records.
    for (CPendingAdd* pAdd : current)
    {
        std::vector<CCertContext>& records = m_readerCertificates[pAdd->pszReader];
        records.reserve(records.size() + pAdd->pBatch->size());
    }
    std::vector<std::vector<CCertContext>> added(current.size());
    bool bCommitted = false;
    DWORD dwError = ERROR_SUCCESS;
    {
        // Every resync and commit rewrites the store, and other processes see the certificates once
        // the commit is made: one round serves every batch handed over.
        CMyStoreWriteGuard storeGuard;
        // The handle must see deletions made through other handles, or the commit would bring them back.
        if (ResyncStore(m_store.Get()))
        {
            for (size_t i = 0; i < current.size(); ++i)
            {
                const CPendingAdd& add = *current[i];
                added[i].resize(add.pBatch->size());
                for (size_t j = 0; j < add.pBatch->size(); ++j)
                {
                    const CCertContext& cert = (*add.pPrepared)[j];
                    if (cert && !CertAddCertificateContextToStore(m_store.Get(), cert.Get(),
                                                                  CERT_STORE_ADD_REPLACE_EXISTING, added[i][j].Put()))
                    {
                        if (IsDebugLogOn())
                            pLog->push_back(L"key \"" + (*add.pBatch)[j].container + L"\" in reader \"" +
                                            add.pszReader + L"\": certificate not added, the store refused it: " +
                                            StatusForLog(GetLastError()));
                    }
                }
            }
            bCommitted = CommitStore(m_store.Get());
            dwError = bCommitted ? ERROR_SUCCESS : GetLastError();
            // What could not be written is taken back from the handle, so no later flush writes a
            // certificate that nobody has recorded.
            for (std::vector<CCertContext>& contexts : added)
            {
                for (CCertContext& cert : contexts)
                {
                    if (!bCommitted && cert)
                        CertDeleteCertificateFromStore(cert.Detach());
                }
            }
        }
        else
        {
            dwError = GetLastError();
        }
    }

    for (size_t i = 0; i < current.size(); ++i)
    {
        CPendingAdd& add = *current[i];
        std::vector<CCertContext>& records = m_readerCertificates[add.pszReader];
        if (!bCommitted)
        {
            if (IsDebugLogOn())
                pLog->push_back(std::wstring(L"reader \"") + add.pszReader + L"\": " +
                                std::to_wstring(add.pBatch->size()) +
                                L" certificates not added, MY could not be read again or its commit failed: " +
                                StatusForLog(dwError));
            MarkForRetry(add.pBatch, *add.pPrepared);
        }
        for (size_t j = 0; bCommitted && j < added[i].size(); ++j)
        {
            if (!added[i][j])
                continue;
            CardCertificate& certificate = (*add.pBatch)[j];
            if (IsDebugLogOn())
                pLog->push_back(L"key \"" + certificate.container + L"\" in reader \"" + add.pszReader +
                                L"\": certificate imported: " + CertSubjectForLog(added[i][j].Get()));
            certificate.bAdded = true;
            records.push_back(std::move(added[i][j]));
        }
        if (records.empty())
            m_readerCertificates.erase(add.pszReader);
    }
}

bool CCardCertificates::AddCertificateForTesting(const BYTE* pbCertificate, DWORD cbCertificate,
                                                 const wchar_t* pszReader, const wchar_t* pszContainer,
                                                 DWORD dwLegacyKeySpec, ULONGLONG ullInsertion)
{
    std::vector<CardCertificate> batch(1);
    batch[0].encoded.assign(pbCertificate, pbCertificate + cbCertificate);
    batch[0].container = pszContainer;
    batch[0].dwLegacyKeySpec = dwLegacyKeySpec;
    AddCertificates(&batch, pszReader, ullInsertion);
    return batch[0].bAdded;
}

void CCardCertificates::DeleteRecorded(std::vector<CCertContext>& contexts, const wchar_t* pszReaders,
                                       std::vector<std::wstring>* pLog)
{
    if (contexts.empty())
        return;
    CMyStoreWriteGuard storeGuard;
    if (!ResyncStore(m_store.Get()))
    {
        if (IsDebugLogOn())
            pLog->push_back(std::wstring(pszReaders) + L": MY could not be read again (" +
                            StatusForLog(GetLastError()) + L"): the certificates stay for the sweep");
        contexts.clear();
        return;
    }
    for (const CCertContext& cert : contexts)
        DeleteOwnCopy(m_store.Get(), cert.Get());
    contexts.clear();
    if (!CommitStore(m_store.Get()) && IsDebugLogOn())
        pLog->push_back(std::wstring(pszReaders) + L": the commit of MY failed (" +
                        StatusForLog(GetLastError()) + L"): the certificates stay for the sweep");
}

void CCardCertificates::RemoveReader(const wchar_t* pszReader)
{
    // The insertion ends first: an import that has not handed its batch over yet adds nothing.
    EndInsertion(pszReader);
    DeleteReaderCertificates(std::vector<std::wstring>(1, pszReader));
}

void CCardCertificates::EndInsertion(const wchar_t* pszReader)
{
    CSrwExclusiveGuard state(m_stateLock);
    ++m_readerInsertions[pszReader];
}

void CCardCertificates::DeleteReaderCertificates(const std::vector<std::wstring>& readers)
{
    std::vector<std::wstring> log;  // written after the lock is left
    {
        CLockGuard guard(m_lock);
        DeleteReadersRecorded(readers, L"", &log);
    }
    for (const std::wstring& line : log)
        DebugLogF(L"%ls", line.c_str());
}

void CCardCertificates::DeleteReadersRecorded(const std::vector<std::wstring>& readers, const wchar_t* pszLogPrefix,
                                              std::vector<std::wstring>* pLog)
{
    std::vector<CCertContext> contexts;
    std::wstring label;
    for (const std::wstring& reader : readers)
    {
        const auto it = m_readerCertificates.find(reader);
        if (it == m_readerCertificates.end())
            continue;
        if (IsDebugLogOn())
        {
            pLog->push_back(std::wstring(pszLogPrefix) + L"reader \"" + reader + L"\": removing " +
                            CertificatesForLog(it->second));
            label += (label.empty() ? L"reader \"" : L", \"") + reader + L"\"";
        }
        for (CCertContext& context : it->second)
            contexts.push_back(std::move(context));
        m_readerCertificates.erase(it);
    }
    DeleteRecorded(contexts, label.c_str(), pLog);
}

void CCardCertificates::Close(DWORD dwWaitMs)
{
    {
        CSrwExclusiveGuard state(m_stateLock);
        m_bClosed = true;
    }
    if (m_hClosed)
        SetEvent(m_hClosed.Get());
    WaitForImports(dwWaitMs);

    std::vector<std::wstring> removed;  // for the log lines, written after the lock is left
    {
        CLockGuard guard(m_lock);
        // One store round for every reader.
        std::vector<std::wstring> readers;
        for (const auto& reader : m_readerCertificates)
            readers.push_back(reader.first);
        DeleteReadersRecorded(readers, L"stopping, ", &removed);
    }
    for (const std::wstring& line : removed)
        DebugLogF(L"%ls", line.c_str());
}

bool CCardCertificates::PauseUnlessClosed(DWORD dwPauseMs)
{
    if (!m_hClosed)
    {
        Sleep(dwPauseMs);
        return true;
    }
    return WaitForSingleObject(m_hClosed.Get(), dwPauseMs) == WAIT_TIMEOUT;
}

size_t CCardCertificates::RecordedCountForTesting(const wchar_t* pszReader)
{
    CLockGuard guard(m_lock);
    const auto it = m_readerCertificates.find(pszReader);
    return it == m_readerCertificates.end() ? 0 : it->second.size();
}

bool CCardCertificates::WaitForImportsForTesting(DWORD dwTimeoutMs)
{
    return WaitForImports(dwTimeoutMs);
}

bool CCardCertificates::WaitForImports(DWORD dwTimeoutMs)
{
    const ULONGLONG ullStart = GetTickCount64();
    CSrwExclusiveGuard state(m_stateLock);
    while (m_cRunningImports > 0)
    {
        const ULONGLONG ullWaited = GetTickCount64() - ullStart;
        if (ullWaited >= dwTimeoutMs)
            return false;
        m_stateLock.SleepOn(m_importsDone, static_cast<DWORD>(dwTimeoutMs - ullWaited));
    }
    return true;
}

ULONGLONG CCardCertificates::CurrentInsertionForTesting(const wchar_t* pszReader)
{
    CSrwExclusiveGuard state(m_stateLock);
    return InsertionOf(pszReader);
}

CImportScope::CImportScope(const std::shared_ptr<CCardCertificates>& pCertificates, const wchar_t* pszReader)
    : m_reader(pszReader)
{
    if (pCertificates->BeginImport(pszReader, &m_ullInsertion))
        m_pCertificates = pCertificates;
}

CImportScope::~CImportScope()
{
    if (m_pCertificates)
        m_pCertificates->EndImport();
}
