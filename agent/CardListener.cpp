#include "CardListener.h"

#include <cstring>
#include <memory>

#include "CardCertificates.h"
#include "CardTypeRules.h"
#include "CertImport.h"
#include "Handles.h"

namespace
{
constexpr wchar_t kSmartCardsKey[] = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards";
constexpr DWORD kNameChars = 260;
constexpr DWORD kValueBytes = 520;
// How long the listener's destruction waits for imports still in card I/O.
constexpr DWORD kImportDrainMs = 2000;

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

// Reads the registered card types from HKLM\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards.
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

    std::unique_ptr<ImportThreadParam> pParam(new ImportThreadParam{CImportScope(m_pCertificates, pState->szReader)});
    if (!pParam->import)
        return;
    HANDLE hThread = CreateThread(nullptr, 0, ImportCardCertificates, pParam.get(), 0, nullptr);
    if (hThread == nullptr)
        return;  // freeing the start block ends the import that never ran
    // Detached: from here the thread owns its start block.
    static_cast<void>(pParam.release());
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

void CCardListener::AddCertificateForTesting(const BYTE* pbCertificate, DWORD cbCertificate, const wchar_t* pszReader,
                                             const wchar_t* pszContainer, DWORD dwLegacyKeySpec)
{
    m_pCertificates->AddCertificate(pbCertificate, cbCertificate, pszReader, pszContainer, dwLegacyKeySpec,
                                    m_pCertificates->CurrentInsertionForTesting(pszReader));
}

size_t CCardListener::RecordedCountForTesting(const wchar_t* pszReader)
{
    return m_pCertificates->RecordedCountForTesting(pszReader);
}

bool CCardListener::WaitForImportsForTesting(DWORD dwTimeoutMs)
{
    return m_pCertificates->WaitForImportsForTesting(dwTimeoutMs);
}

ULONGLONG CCardListener::CurrentInsertionForTesting(const wchar_t* pszReader)
{
    return m_pCertificates->CurrentInsertionForTesting(pszReader);
}
