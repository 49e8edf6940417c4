#include "CardCertificates.h"

#include "AgentLog.h"
#include "CardTypeRules.h"
#include "CertOwner.h"
#include "MyStore.h"

CCardCertificates::CCardCertificates()
    : m_cRefs(1), m_hStore(OpenMyStore()), m_bClosed(false), m_cRunningImports(0),
      m_hImportsDone(CreateEventW(nullptr, TRUE, TRUE, nullptr)), m_hClosed(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

CCardCertificates::~CCardCertificates()
{
    // Contexts still recorded (a close that could not delete them) are released, not deleted.
    m_readerCertificates.clear();
    if (m_hStore)
        CertCloseStore(m_hStore, CERT_CLOSE_STORE_FORCE_FLAG);
}

void CCardCertificates::AddRef()
{
    ++m_cRefs;
}

void CCardCertificates::Release()
{
    if (--m_cRefs == 0)
        delete this;
}

ULONGLONG CCardCertificates::InsertionOf(const wchar_t* pszReader) const
{
    const auto it = m_readerInsertions.find(pszReader);
    return it == m_readerInsertions.end() ? 0 : it->second;
}

bool CCardCertificates::BeginImport(const wchar_t* pszReader, ULONGLONG* pullInsertion)
{
    CLockGuard guard(m_lock);
    if (m_bClosed)
        return false;
    *pullInsertion = InsertionOf(pszReader);
    if (m_cRunningImports++ == 0 && m_hImportsDone)
        ResetEvent(m_hImportsDone.Get());
    return true;
}

void CCardCertificates::EndImport()
{
    CLockGuard guard(m_lock);
    if (--m_cRunningImports == 0 && m_hImportsDone)
        SetEvent(m_hImportsDone.Get());
}

bool CCardCertificates::IsInsertionCurrent(const wchar_t* pszReader, ULONGLONG ullInsertion)
{
    CLockGuard guard(m_lock);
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
    // Built before the locks are taken: nothing here touches the store.
    std::vector<CCertContext> prepared;
    prepared.reserve(pBatch->size());
    for (CardCertificate& certificate : *pBatch)
    {
        certificate.bAdded = false;
        prepared.push_back(PrepareBoundCertificate(certificate, pszReader));
    }
    if (pBatch->empty())
        return;

    CLockGuard guard(m_lock);
    // An insertion that has ended adds nothing: its removal has already run and will not run again.
    if (m_bClosed || InsertionOf(pszReader) != ullInsertion)
    {
        DebugLogF(L"reader \"%ls\": %lu certificates not added, the card has left or the agent stops", pszReader,
                  static_cast<unsigned long>(pBatch->size()));
        return;
    }

    // Room for the records is made first, so nothing can fail between the commit and the records.
    auto it = m_readerCertificates.find(pszReader);
    if (it == m_readerCertificates.end())
        it = m_readerCertificates.emplace(pszReader, std::vector<CCertContext>()).first;
    it->second.reserve(it->second.size() + pBatch->size());

    {
        // One round for the whole card: every resync and commit rewrites the store, and other
        // processes see the certificates once the commit is made.
        CMyStoreWriteGuard storeGuard;
        // The handle must see deletions made through other handles, or the commit would bring them back.
        ResyncStore(m_hStore);
        for (size_t i = 0; i < pBatch->size(); ++i)
        {
            CardCertificate& certificate = (*pBatch)[i];
            if (!prepared[i])
                continue;
            CCertContext cert;
            if (!CertAddCertificateContextToStore(m_hStore, prepared[i].Get(), CERT_STORE_ADD_REPLACE_EXISTING, cert.Put()))
            {
                DebugLogF(L"key \"%ls\" in reader \"%ls\": certificate not added, the store refused it: %ls",
                          certificate.container.c_str(), pszReader, StatusForLog(GetLastError()).c_str());
                continue;
            }
            DebugLogF(L"key \"%ls\" in reader \"%ls\": certificate imported: %ls", certificate.container.c_str(),
                      pszReader, CertSubjectForLog(cert.Get()).c_str());
            it->second.push_back(std::move(cert));
            certificate.bAdded = true;
        }
        CommitStore(m_hStore);
    }
    if (it->second.empty())
        m_readerCertificates.erase(it);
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

void CCardCertificates::DeleteRecorded(std::vector<CCertContext>& contexts)
{
    if (contexts.empty())
        return;
    CMyStoreWriteGuard storeGuard;
    ResyncStore(m_hStore);
    for (const CCertContext& cert : contexts)
        DeleteOwnCopy(m_hStore, cert.Get());
    contexts.clear();
    CommitStore(m_hStore);
}

void CCardCertificates::RemoveReader(const wchar_t* pszReader)
{
    std::wstring removed;  // for the log line, written after the lock is left
    {
        CLockGuard guard(m_lock);
        ++m_readerInsertions[pszReader];
        const auto it = m_readerCertificates.find(pszReader);
        if (it == m_readerCertificates.end())
            return;
        if (IsDebugLogOn())
            removed = CertificatesForLog(it->second);
        DeleteRecorded(it->second);
        m_readerCertificates.erase(it);
    }
    DebugLogF(L"reader \"%ls\": removing %ls", pszReader, removed.c_str());
}

void CCardCertificates::Close(DWORD dwWaitMs)
{
    {
        CLockGuard guard(m_lock);
        m_bClosed = true;
    }
    if (m_hClosed)
        SetEvent(m_hClosed.Get());
    if (m_hImportsDone)
        WaitForSingleObject(m_hImportsDone.Get(), dwWaitMs);

    std::vector<std::wstring> removed;  // for the log lines, written after the lock is left
    {
        CLockGuard guard(m_lock);
        for (auto& reader : m_readerCertificates)
        {
            if (IsDebugLogOn())
                removed.push_back(L"reader \"" + reader.first + L"\": removing " + CertificatesForLog(reader.second));
            DeleteRecorded(reader.second);
        }
        m_readerCertificates.clear();
    }
    for (const std::wstring& line : removed)
        DebugLogF(L"stopping, %ls", line.c_str());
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
    return m_hImportsDone && WaitForSingleObject(m_hImportsDone.Get(), dwTimeoutMs) == WAIT_OBJECT_0;
}

ULONGLONG CCardCertificates::CurrentInsertionForTesting(const wchar_t* pszReader)
{
    CLockGuard guard(m_lock);
    return InsertionOf(pszReader);
}

CImportScope::CImportScope(CCardCertificates* pCertificates, const wchar_t* pszReader) : m_reader(pszReader)
{
    if (!pCertificates->BeginImport(pszReader, &m_ullInsertion))
        return;
    pCertificates->AddRef();
    m_pCertificates = pCertificates;
}

CImportScope::~CImportScope()
{
    if (!m_pCertificates)
        return;
    m_pCertificates->EndImport();
    m_pCertificates->Release();
}

CImportScope::CImportScope(CImportScope&& other) noexcept
    : m_pCertificates(other.m_pCertificates), m_reader(std::move(other.m_reader)), m_ullInsertion(other.m_ullInsertion)
{
    other.m_pCertificates = nullptr;
}
