#pragma once
// The agent's reader listener: recognises card types registered for the middleware's minidriver,
// starts an import for each registered card that arrives, and deletes a card's certificates from
// "MY" again when the card leaves or its reader goes.
#include <windows.h>
#include <winscard.h>

#include <memory>
#include <string>
#include <vector>

#include "ReaderMonitor.h"

class CCardCertificates;

// Threads: the monitor thread makes the three reader calls, one at a time; imports (detached work
// items of the process's thread pool, one per recognised insertion) add through the shared records;
// the main thread constructs and destroys. The lock and its order are described with the records (CardCertificates.h).
class CCardListener final : public CReaderListener
{
public:
    // Reads the registered card types once; opens "MY".
    CCardListener();
    // Deletes whatever is still recorded, after a bounded wait for running imports.
    ~CCardListener();
    CCardListener(const CCardListener&) = delete;
    CCardListener& operator=(const CCardListener&) = delete;

    void OnReaderAdded(const SCARD_READERSTATEW* pState) override;
    void OnReaderStateChanged(const SCARD_READERSTATEW* pState) override;
    void OnReaderRemoved(const wchar_t* pszReader) override;
    // Within the bracket the certificates of the cards that left are deleted in one store round, at its
    // end or before the next arrival; each card's insertion still ends at once.
    void OnChangesBegin() override;
    void OnChangesEnd() override;

    // Test seams. AddCertificateForTesting adds and records a certificate for the reader's current
    // insertion as if an import had read it from the card; no import runs.
    const std::vector<SCARD_ATRMASK>& RegisteredCardsForTesting() const { return m_registeredCards; }
    // True when the card in the reader matches a registered type, as an arrival would decide.
    bool IsRegisteredCardForTesting(const SCARD_READERSTATEW* pState) const;
    void AddCertificateForTesting(const BYTE* pbCertificate, DWORD cbCertificate, const wchar_t* pszReader,
                                  const wchar_t* pszContainer, DWORD dwLegacyKeySpec);
    size_t RecordedCountForTesting(const wchar_t* pszReader);
    bool WaitForImportsForTesting(DWORD dwTimeoutMs);
    // Counts up with every removal reported for the reader.
    ULONGLONG CurrentInsertionForTesting(const wchar_t* pszReader);

private:
    // The first registered card type that the card's ATR matches, or -1.
    int MatchingCardType(const SCARD_READERSTATEW* pState) const;
    // The debug log's account of a card that is not registered: why each registered type does not match.
    void LogUnregisteredCard(const SCARD_READERSTATEW* pState) const;
    // A card left or its reader went: deleted now, or with the others of the bracket.
    void RemoveCard(const wchar_t* pszReader);
    // Deletes what the bracket has held back so far, in one store round.
    void RemoveHeldCards();

    // Filled by the constructor, read-only afterwards: read without a lock. The names are in the same
    // order as the card types (declared first: the constructor fills both at once).
    std::vector<std::wstring> m_registeredNames;
    std::vector<SCARD_ATRMASK> m_registeredCards;
    // Shared with the imports: one that outlives the listener still finds the records (closed).
    std::shared_ptr<CCardCertificates> m_pCertificates;
    // The monitor thread's alone (it makes every reader call): inside a bracket, and the readers whose
    // certificates wait for the bracket's store round.
    bool m_bInBracket = false;
    std::vector<std::wstring> m_heldRemovals;
};
