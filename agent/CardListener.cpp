#include "CardListener.h"

#include <cstring>
#include <cwchar>
#include <memory>

#include "AtrMatch.h"
#include "Handles.h"
#include "MyStore.h"

namespace
{
constexpr wchar_t kSmartCardsKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
constexpr DWORD kNameChars = 260;
constexpr DWORD kValueBytes = 520;

// Applies the card-type tests to one subkey of the smart-card database; false skips the type.
bool ReadCardType(HKEY hCardType, SCARD_ATRMASK* pEntry)
{
    wchar_t szProvider[kValueBytes / sizeof(wchar_t)] = {};
    DWORD cb = kValueBytes;
    if (RegQueryValueExW(hCardType, L"Crypto Provider", nullptr, nullptr, reinterpret_cast<BYTE*>(szProvider), &cb) != ERROR_SUCCESS)
        return false;
    if (!IsBaseSmartCardProviderValue(szProvider, ARRAYSIZE(szProvider)))
        return false;

    wchar_t szMinidriver[kValueBytes / sizeof(wchar_t)] = {};
    cb = kValueBytes;
    if (RegQueryValueExW(hCardType, L"80000001", nullptr, nullptr, reinterpret_cast<BYTE*>(szMinidriver), &cb) != ERROR_SUCCESS)
        return false;
    if (!IsOwnMinidriverValue(szMinidriver, ARRAYSIZE(szMinidriver)))
        return false;

    // The mask is read with the ATR's length as its buffer size, so a longer mask fails the type.
    DWORD cbAtr = sizeof(pEntry->rgbAtr);
    if (RegQueryValueExW(hCardType, L"ATR", nullptr, nullptr, pEntry->rgbAtr, &cbAtr) != ERROR_SUCCESS)
        return false;
    if (RegQueryValueExW(hCardType, L"ATRMask", nullptr, nullptr, pEntry->rgbMask, &cbAtr) != ERROR_SUCCESS)
        return false;
    pEntry->cbAtr = cbAtr;
    return true;
}
}

std::vector<SCARD_ATRMASK> ReadRegisteredCards()
{
    std::vector<SCARD_ATRMASK> cards;
    CRegKeyHandle hSmartCards;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSmartCardsKey, 0, KEY_READ, hSmartCards.Put()) != ERROR_SUCCESS)
        return cards;

    for (DWORD dwIndex = 0;; ++dwIndex)
    {
        wchar_t szName[kNameChars];
        DWORD cchName = kNameChars;
        if (RegEnumKeyExW(hSmartCards.Get(), dwIndex, szName, &cchName, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        CRegKeyHandle hCardType;
        if (RegOpenKeyExW(hSmartCards.Get(), szName, 0, KEY_READ, hCardType.Put()) != ERROR_SUCCESS)
            continue;
        SCARD_ATRMASK entry = {};
        if (ReadCardType(hCardType.Get(), &entry))
            cards.push_back(entry);
    }
    return cards;
}

CCardCertificates::CCardCertificates()
    : m_cRefs(1), m_hStore(OpenMyStore()), m_bClosed(false), m_cRunningImports(0),
      m_hImportsDone(CreateEventW(nullptr, TRUE, TRUE, nullptr))
{
    InitializeCriticalSection(&m_lock);
}

CCardCertificates::~CCardCertificates()
{
    for (auto& reader : m_readerCertificates)
    {
        for (PCCERT_CONTEXT pCert : reader.second)
            CertFreeCertificateContext(pCert);
    }
    if (m_hStore)
        CertCloseStore(m_hStore, CERT_CLOSE_STORE_FORCE_FLAG);
    if (m_hImportsDone)
        CloseHandle(m_hImportsDone);
    DeleteCriticalSection(&m_lock);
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

bool CCardCertificates::BeginImport(const wchar_t* pszReader, ULONGLONG* pullInsertion)
{
    CLockGuard guard(m_lock);
    if (m_bClosed)
        return false;
    *pullInsertion = m_readerInsertions[pszReader];
    if (m_cRunningImports++ == 0 && m_hImportsDone)
        ResetEvent(m_hImportsDone);
    return true;
}

void CCardCertificates::EndImport()
{
    CLockGuard guard(m_lock);
    if (--m_cRunningImports == 0 && m_hImportsDone)
        SetEvent(m_hImportsDone);
}

ULONGLONG CCardCertificates::CurrentInsertion(const wchar_t* pszReader)
{
    CLockGuard guard(m_lock);
    const auto it = m_readerInsertions.find(pszReader);
    return it == m_readerInsertions.end() ? 0 : it->second;
}

bool CCardCertificates::IsInsertionCurrent(const wchar_t* pszReader, ULONGLONG ullInsertion)
{
    CLockGuard guard(m_lock);
    if (m_bClosed)
        return false;
    const auto it = m_readerInsertions.find(pszReader);
    return (it == m_readerInsertions.end() ? 0 : it->second) == ullInsertion;
}

void CCardCertificates::AddCertificate(const BYTE* pbCertificate, DWORD cbCertificate, const wchar_t* pszReader,
                                       const wchar_t* pszContainer, DWORD dwLegacyKeySpec, ULONGLONG ullInsertion)
{
    CLockGuard guard(m_lock);
    // An insertion that has ended adds nothing: its removal has already run and will not run again.
    if (m_bClosed)
        return;
    const auto itInsertion = m_readerInsertions.find(pszReader);
    if ((itInsertion == m_readerInsertions.end() ? 0 : itInsertion->second) != ullInsertion)
        return;

    // Room for the record is made first, so nothing can fail between the commit and the record.
    auto it = m_readerCertificates.find(pszReader);
    if (it == m_readerCertificates.end())
        it = m_readerCertificates.emplace(pszReader, std::vector<PCCERT_CONTEXT>()).first;
    it->second.reserve(it->second.size() + 1);

    PCCERT_CONTEXT pCert = nullptr;
    {
        CMyStoreWriteGuard storeGuard;
        // The handle must see deletions made through other handles, or the commit would bring them back.
        ResyncStore(m_hStore);
        if (CertAddEncodedCertificateToStore(m_hStore, X509_ASN_ENCODING, pbCertificate, cbCertificate,
                                             CERT_STORE_ADD_REPLACE_EXISTING, &pCert))
        {
            const KeyProvBinding binding = KeyProvBindingForLegacySpec(dwLegacyKeySpec);
            CRYPT_KEY_PROV_INFO info = {};
            info.pwszContainerName = const_cast<wchar_t*>(pszContainer);
            info.pwszProvName = const_cast<wchar_t*>(binding.pszProvName);
            info.dwProvType = binding.dwProvType;
            info.dwKeySpec = binding.dwKeySpec;
            if (!CertSetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
            {
                // Left in the store unbound and unrecorded.
                CertFreeCertificateContext(pCert);
                pCert = nullptr;
            }
            CommitStore(m_hStore);
        }
    }
    if (pCert)
        it->second.push_back(pCert);
    else if (it->second.empty())
        m_readerCertificates.erase(it);
}

void CCardCertificates::DeleteRecorded(std::vector<PCCERT_CONTEXT>& contexts)
{
    if (contexts.empty())
        return;
    CMyStoreWriteGuard storeGuard;
    ResyncStore(m_hStore);
    for (PCCERT_CONTEXT pCert : contexts)
        DeleteCertificateAndRelease(m_hStore, pCert);
    contexts.clear();
    CommitStore(m_hStore);
}

void CCardCertificates::RemoveReader(const wchar_t* pszReader)
{
    CLockGuard guard(m_lock);
    ++m_readerInsertions[pszReader];
    const auto it = m_readerCertificates.find(pszReader);
    if (it == m_readerCertificates.end())
        return;
    DeleteRecorded(it->second);
    m_readerCertificates.erase(it);
}

void CCardCertificates::Close(DWORD dwWaitMs)
{
    {
        CLockGuard guard(m_lock);
        m_bClosed = true;
    }
    if (m_hImportsDone)
        WaitForSingleObject(m_hImportsDone, dwWaitMs);

    CLockGuard guard(m_lock);
    for (auto& reader : m_readerCertificates)
        DeleteRecorded(reader.second);
    m_readerCertificates.clear();
}

size_t CCardCertificates::RecordedCount(const wchar_t* pszReader)
{
    CLockGuard guard(m_lock);
    const auto it = m_readerCertificates.find(pszReader);
    return it == m_readerCertificates.end() ? 0 : it->second.size();
}

bool CCardCertificates::WaitForImports(DWORD dwTimeoutMs)
{
    return m_hImportsDone && WaitForSingleObject(m_hImportsDone, dwTimeoutMs) == WAIT_OBJECT_0;
}

CCardListener::CCardListener() : m_registeredCards(ReadRegisteredCards()), m_pCertificates(new CCardCertificates())
{
}

CCardListener::~CCardListener()
{
    // An import still in card I/O after the wait keeps the shared block alive and adds nothing more.
    m_pCertificates->Close(kImportDrainMs);
    m_pCertificates->Release();
}

bool CCardListener::IsRegisteredCard(const SCARD_READERSTATEW* pState) const
{
    for (const SCARD_ATRMASK& card : m_registeredCards)
    {
        if (AtrMatches(pState->rgbAtr, pState->cbAtr, card.rgbAtr, card.rgbMask, card.cbAtr))
            return true;
    }
    return false;
}

void CCardListener::OnReaderAdded(const SCARD_READERSTATEW* pState)
{
    if ((pState->dwEventState & SCARD_STATE_PRESENT) == 0 || !IsRegisteredCard(pState))
        return;
    SCARD_READERSTATEW state = {};
    state.szReader = pState->szReader;
    state.dwCurrentState = SCARD_STATE_EMPTY;
    state.dwEventState = SCARD_STATE_PRESENT;
    state.cbAtr = pState->cbAtr;
    std::memcpy(state.rgbAtr, pState->rgbAtr, sizeof(state.rgbAtr));
    this->OnReaderStateChanged(&state);
}

void CCardListener::OnReaderStateChanged(const SCARD_READERSTATEW* pState)
{
    if ((pState->dwEventState & SCARD_STATE_PRESENT) == 0)
    {
        m_pCertificates->RemoveReader(pState->szReader);
        return;
    }
    if (!IsRegisteredCard(pState))
        return;

    const size_t cchReader = std::wcslen(pState->szReader) + 1;
    std::unique_ptr<wchar_t[]> pszReader(new wchar_t[cchReader]);
    std::wmemcpy(pszReader.get(), pState->szReader, cchReader);
    ULONGLONG ullInsertion = 0;
    if (!m_pCertificates->BeginImport(pszReader.get(), &ullInsertion))
        return;
    std::unique_ptr<ImportThreadParam> pParam(new ImportThreadParam{pszReader.get(), m_pCertificates, ullInsertion});
    m_pCertificates->AddRef();
    HANDLE hThread = CreateThread(nullptr, 0, ImportCardCertificates, pParam.get(), 0, nullptr);
    if (hThread == nullptr)
    {
        m_pCertificates->EndImport();
        m_pCertificates->Release();
        return;
    }
    // Detached: from here the thread owns its start block and the name in it.
    pParam.release();
    pszReader.release();
    CloseHandle(hThread);
}

void CCardListener::OnReaderRemoved(const wchar_t* pszReader)
{
    SCARD_READERSTATEW state = {};
    state.szReader = pszReader;
    state.dwCurrentState = SCARD_STATE_PRESENT;
    state.dwEventState = SCARD_STATE_EMPTY;
    this->OnReaderStateChanged(&state);
}

void CCardListener::AddCertificate(const BYTE* pbCertificate, DWORD cbCertificate, const wchar_t* pszReader,
                                   const wchar_t* pszContainer, DWORD dwLegacyKeySpec)
{
    m_pCertificates->AddCertificate(pbCertificate, cbCertificate, pszReader, pszContainer, dwLegacyKeySpec,
                                    m_pCertificates->CurrentInsertion(pszReader));
}
