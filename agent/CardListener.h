#pragma once
// The agent's reader listener: recognises card types registered for the middleware's minidriver,
// starts an import for each registered card that arrives, and deletes a card's certificates from
// "MY" again when the card leaves or its reader goes.
#include <windows.h>
#include <wincrypt.h>
#include <winscard.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "ReaderMonitor.h"

// What the listener shares with its import threads: the store handle, the certificates recorded
// per reader and the insertions still under way. Reference-counted, so an import that outlives
// the listener still finds it; once closed, nothing more is recorded or added.
class CCardCertificates
{
public:
    CCardCertificates();
    void AddRef();
    void Release();

    // Starts an import for the reader's current insertion: false once closed. Each successful
    // call is paired with EndImport.
    bool BeginImport(const wchar_t* pszReader, ULONGLONG* pullInsertion);
    void EndImport();
    // False once the card of that insertion has been reported gone, or the listener is closed.
    bool IsInsertionCurrent(const wchar_t* pszReader, ULONGLONG ullInsertion);
    ULONGLONG CurrentInsertion(const wchar_t* pszReader);

    // Adds the certificate with its key-provider information and records it under the reader,
    // unless the insertion has ended, in which case the store is left alone.
    void AddCertificate(const BYTE* pbCertificate, DWORD cbCertificate, const wchar_t* pszReader,
                        const wchar_t* pszContainer, DWORD dwLegacyKeySpec, ULONGLONG ullInsertion);
    // Ends the reader's insertion and deletes what was recorded for it.
    void RemoveReader(const wchar_t* pszReader);
    // Ends every insertion, waits up to dwWaitMs for running imports and deletes what is recorded.
    void Close(DWORD dwWaitMs);

    size_t RecordedCount(const wchar_t* pszReader);
    // True once no import runs, within the time.
    bool WaitForImports(DWORD dwTimeoutMs);

private:
    ~CCardCertificates();
    CCardCertificates(const CCardCertificates&) = delete;
    CCardCertificates& operator=(const CCardCertificates&) = delete;

    // Under m_lock.
    void DeleteRecorded(std::vector<PCCERT_CONTEXT>& contexts);

    std::atomic<LONG> m_cRefs;
    HCERTSTORE m_hStore;
    CRITICAL_SECTION m_lock;
    // Guarded by m_lock:
    std::map<std::wstring, std::vector<PCCERT_CONTEXT>> m_readerCertificates;
    // A reader's insertion number; a removal ends the insertion by counting it up.
    std::map<std::wstring, ULONGLONG> m_readerInsertions;
    bool m_bClosed;
    LONG m_cRunningImports;
    HANDLE m_hImportsDone;  // manual reset; set while no import runs
};

// Start block of one import thread; the thread owns it and the reference it holds.
struct ImportThreadParam
{
    wchar_t* pszReader;
    CCardCertificates* pCertificates;
    ULONGLONG ullInsertion;
};

class CCardListener : public CReaderListener
{
public:
    CCardListener();
    ~CCardListener();
    CCardListener(const CCardListener&) = delete;
    CCardListener& operator=(const CCardListener&) = delete;

    bool IsRegisteredCard(const SCARD_READERSTATEW* pState) const;

    void OnReaderAdded(const SCARD_READERSTATEW* pState) override;
    void OnReaderStateChanged(const SCARD_READERSTATEW* pState) override;
    void OnReaderRemoved(const wchar_t* pszReader) override;

    // Adds and records a certificate for the card now in the reader (as an import does).
    void AddCertificate(const BYTE* pbCertificate, DWORD cbCertificate, const wchar_t* pszReader,
                        const wchar_t* pszContainer, DWORD dwLegacyKeySpec);

    const std::vector<SCARD_ATRMASK>& RegisteredCards() const { return m_registeredCards; }
    size_t RecordedCount(const wchar_t* pszReader) { return m_pCertificates->RecordedCount(pszReader); }
    bool WaitForImports(DWORD dwTimeoutMs) { return m_pCertificates->WaitForImports(dwTimeoutMs); }
    // Counts up with every removal reported for the reader.
    ULONGLONG InsertionNumber(const wchar_t* pszReader) { return m_pCertificates->CurrentInsertion(pszReader); }

private:
    std::vector<SCARD_ATRMASK> m_registeredCards;
    CCardCertificates* m_pCertificates;
};

// How long the listener's destruction waits for imports still in card I/O.
constexpr DWORD kImportDrainMs = 2000;

// The import thread (CertImport.cpp).
DWORD WINAPI ImportCardCertificates(LPVOID pvParam);

// Reads the registered card types from HKLM\SOFTWARE\Microsoft\Cryptography\Calais\SmartCards.
std::vector<SCARD_ATRMASK> ReadRegisteredCards();
