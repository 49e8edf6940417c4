#include "CardListener.h"

#include <cstring>
#include <memory>

#include "CardCertificates.h"
#include "AgentLog.h"
#include "CardTypeRules.h"
#include "CertImport.h"
#include "Handles.h"
#include "ProductNames.h"
#include "Threads.h"

namespace
{
// A card type's name in at most MAX_PATH characters.
constexpr DWORD kNameChars = MAX_PATH;
// How long the listener's destruction waits for imports still in card I/O.
constexpr DWORD kImportDrainMs = 2000;

// Applies the card-type tests to one subkey of the smart-card database; any result but Accepted skips
// the type.
static_assert(ERROR_SUCCESS == 0 && ERROR_FILE_NOT_FOUND == 2 && ERROR_MORE_DATA == 234,
              "the card-type rules know the registry's result codes by number");

LSTATUS QueryValue(HKEY hKey, const wchar_t* pszValue, void* pvBuffer, DWORD* pcb)
{
    return RegQueryValueExW(hKey, pszValue, nullptr, nullptr, static_cast<BYTE*>(pvBuffer), pcb);
}

// Reads one subkey of the smart-card database as the card-type rules expect it and applies them; any
// result but Accepted skips the type.
CardTypeResult ReadCardType(HKEY hCardType, SCARD_ATRMASK* pEntry)
{
    static_assert(sizeof(pEntry->rgbAtr) == kMaxAtrLength, "the rules know an ATR's longest length");
    CardTypeRead read;
    wchar_t szProvider[kCardTypeTextBytes / sizeof(wchar_t)] = {};
    DWORD cb = sizeof(szProvider);
    read.provider = ValueReadOf(QueryValue(hCardType, L"Crypto Provider", szProvider, &cb));
    read.pszProvider = szProvider;
    read.cchProvider = ARRAYSIZE(szProvider);

    wchar_t szMinidriver[kCardTypeTextBytes / sizeof(wchar_t)] = {};
    cb = sizeof(szMinidriver);
    read.minidriver = ValueReadOf(QueryValue(hCardType, L"80000001", szMinidriver, &cb));
    read.pszMinidriver = szMinidriver;
    read.cchMinidriver = ARRAYSIZE(szMinidriver);

    // The mask is read with the ATR's length as its buffer size, so a longer mask fails the type.
    DWORD cbAtr = sizeof(pEntry->rgbAtr);
    read.atr = ValueReadOf(QueryValue(hCardType, L"ATR", pEntry->rgbAtr, &cbAtr));
    if (read.atr == ValueRead::Ok)
        read.mask = ValueReadOf(QueryValue(hCardType, L"ATRMask", pEntry->rgbMask, &cbAtr));
    const CardTypeResult result = CheckCardType(read);
    if (result == CardTypeResult::Accepted)
        pEntry->cbAtr = cbAtr;
    return result;
}

// Reads the registered card types from HKLM\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards, with
// their names in the same order.
std::vector<SCARD_ATRMASK> ReadRegisteredCards(std::vector<std::wstring>* pNames)
{
    std::vector<SCARD_ATRMASK> cards;
    CRegKeyHandle hSmartCards;
    const LONG lOpen = RegOpenKeyExW(HKEY_LOCAL_MACHINE, ProductNames::kSmartCardDatabaseKey, 0, KEY_READ, hSmartCards.Put());
    if (lOpen != ERROR_SUCCESS)
    {
        DebugLogF(L"no smart-card database (HKLM\\%ls, error %ld): no card type registered",
                  ProductNames::kSmartCardDatabaseKey, lOpen);
        return cards;
    }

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
        const CardTypeResult result = ReadCardType(hCardType.Get(), &entry);
        if (result != CardTypeResult::Accepted)
        {
            DebugLogF(L"card type \"%ls\" skipped: %ls", szName, CardTypeResultForLog(result));
            continue;
        }
        DebugLogF(L"card type \"%ls\" registered: ATR %ls, mask %ls", szName,
                  HexBytes(entry.rgbAtr, entry.cbAtr).c_str(), HexBytes(entry.rgbMask, entry.cbAtr).c_str());
        cards.push_back(entry);
        pNames->push_back(szName);
    }
    DebugLogF(L"card types registered for tavRoMD.dll: %lu", static_cast<unsigned long>(cards.size()));
    return cards;
}
}

CCardListener::CCardListener()
    : m_registeredCards(ReadRegisteredCards(&m_registeredNames)), m_pCertificates(std::make_shared<CCardCertificates>())
{
}

CCardListener::~CCardListener()
{
    // An import still in card I/O after the wait keeps the records alive and adds nothing more.
    m_pCertificates->Close(kImportDrainMs);
}

int CCardListener::MatchingCardType(const SCARD_READERSTATEW* pState) const
{
    for (size_t i = 0; i < m_registeredCards.size(); ++i)
    {
        const SCARD_ATRMASK& card = m_registeredCards[i];
        if (AtrMatches(pState->rgbAtr, pState->cbAtr, card.rgbAtr, card.rgbMask, card.cbAtr))
            return static_cast<int>(i);
    }
    return -1;
}

bool CCardListener::IsRegisteredCardForTesting(const SCARD_READERSTATEW* pState) const
{
    return MatchingCardType(pState) >= 0;
}

void CCardListener::LogUnregisteredCard(const SCARD_READERSTATEW* pState) const
{
    DebugLogF(L"card arrived in reader \"%ls\": ATR %ls, not registered%ls", pState->szReader,
              HexBytes(pState->rgbAtr, pState->cbAtr).c_str(),
              m_registeredCards.empty() ? L": no card type of the smart-card database was accepted at start" : L"");
    for (size_t i = 0; i < m_registeredCards.size(); ++i)
    {
        DebugLogF(L"card in reader \"%ls\" is not of card type \"%ls\": %ls", pState->szReader,
                  m_registeredNames[i].c_str(),
                  AtrMismatchForLog(pState->rgbAtr, pState->cbAtr, m_registeredCards[i]).c_str());
    }
}

void CCardListener::OnReaderAdded(const SCARD_READERSTATEW* pState)
{
    if ((pState->dwEventState & SCARD_STATE_PRESENT) == 0)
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
        DebugLogF(L"card left reader \"%ls\"", pState->szReader);
        RemoveCard(pState->szReader);
        return;
    }
    // A removal held back is carried out before an arrival, as if the bracket had ended: a card put back
    // at once must not lose what its import adds to a deletion that was waiting.
    RemoveHeldCards();
    const int iCardType = MatchingCardType(pState);
    if (iCardType < 0)
    {
        if (IsDebugLogOn())
            LogUnregisteredCard(pState);
        return;
    }
    DebugLogF(L"card arrived in reader \"%ls\": ATR %ls, registered (card type \"%ls\"): import starts",
              pState->szReader, HexBytes(pState->rgbAtr, pState->cbAtr).c_str(), m_registeredNames[iCardType].c_str());

    std::unique_ptr<ImportThreadParam> pParam(new ImportThreadParam{CImportScope(m_pCertificates, pState->szReader)});
    if (!pParam->import)
        return;
    // The pool's threads are kept for the next card: an insertion costs no thread start.
    if (!QueueDetachedWork(ImportCardCertificates, pParam.get()))
    {
        DebugLogF(L"no import thread for reader \"%ls\" (error %lu)", pState->szReader, GetLastError());
        return;  // freeing the start block ends the import that never ran
    }
    // Detached: from here the work item owns its start block.
    static_cast<void>(pParam.release());
}

void CCardListener::OnReaderRemoved(const wchar_t* pszReader)
{
    RemoveCard(pszReader);
}

void CCardListener::OnChangesBegin()
{
    m_bInBracket = true;
}

void CCardListener::OnChangesEnd()
{
    RemoveHeldCards();
    m_bInBracket = false;
}

void CCardListener::RemoveCard(const wchar_t* pszReader)
{
    if (!m_bInBracket)
    {
        m_pCertificates->RemoveReader(pszReader);
        return;
    }
    // The insertion ends now, so an import of the card that left adds nothing more meanwhile.
    m_pCertificates->EndInsertion(pszReader);
    m_heldRemovals.emplace_back(pszReader);
}

void CCardListener::RemoveHeldCards()
{
    if (m_heldRemovals.empty())
        return;
    m_pCertificates->DeleteReaderCertificates(m_heldRemovals);
    m_heldRemovals.clear();
}

void CCardListener::AddCertificateForTesting(const BYTE* pbCertificate, DWORD cbCertificate, const wchar_t* pszReader,
                                             const wchar_t* pszContainer, DWORD dwLegacyKeySpec)
{
    m_pCertificates->AddCertificateForTesting(pbCertificate, cbCertificate, pszReader, pszContainer, dwLegacyKeySpec,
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
