#pragma once
// The certificates that the card listener added to "MY", recorded per reader, and the insertions
// that its import threads work for. Shared by the listener (CardListener.h) and its imports
// (CertImport.h).
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "CryptHandles.h"
#include "Handles.h"
#include "Locks.h"
#include "MyStore.h"

// One certificate read from a key of a card, waiting to be added.
struct CardCertificate
{
    std::vector<BYTE> encoded;
    std::wstring container;  // the key's name on the card
    DWORD dwLegacyKeySpec = 0;
    bool bAdded = false;     // set by AddCertificates: in the store, marked, bound and recorded
};

// Reference-counted, so an import that outlives the listener still finds it; once closed, nothing
// more is recorded or added. Every insertion of a card into a reader has a number; a removal ends
// the insertion by counting the number up, and an import adds only for the insertion it began with.
class CCardCertificates
{
public:
    // Starts with one reference, its creator's, which the creator gives back with Release.
    CCardCertificates();
    void Release();

    // False once the card of that insertion has been reported gone, or the records are closed.
    bool IsInsertionCurrent(const wchar_t* pszReader, ULONGLONG ullInsertion) EXCLUDES(m_lock);
    // Adds the certificates with their key-provider information in one store round (one resync, one
    // commit) and records them under the reader, unless the insertion has ended, in which case the store
    // is left alone. Each entry's bAdded says how it went.
    void AddCertificates(std::vector<CardCertificate>* pBatch, const wchar_t* pszReader, ULONGLONG ullInsertion)
        EXCLUDES(m_lock);
    // The same for one certificate, as if an import had read it.
    bool AddCertificateForTesting(const BYTE* pbCertificate, DWORD cbCertificate, const wchar_t* pszReader,
                                  const wchar_t* pszContainer, DWORD dwLegacyKeySpec, ULONGLONG ullInsertion)
        EXCLUDES(m_lock);
    // Ends the reader's insertion and deletes what was recorded for it.
    void RemoveReader(const wchar_t* pszReader) EXCLUDES(m_lock);
    // Ends every insertion, waits up to dwWaitMs for running imports and deletes what is recorded.
    void Close(DWORD dwWaitMs) EXCLUDES(m_lock);
    // Pauses an import before it tries again; false (at once) when the records are closed meanwhile.
    bool PauseUnlessClosed(DWORD dwPauseMs);

    size_t RecordedCountForTesting(const wchar_t* pszReader) EXCLUDES(m_lock);
    // True once no import runs, within the time.
    bool WaitForImportsForTesting(DWORD dwTimeoutMs);
    ULONGLONG CurrentInsertionForTesting(const wchar_t* pszReader) EXCLUDES(m_lock);

private:
    friend class CImportScope;

    ~CCardCertificates();
    CCardCertificates(const CCardCertificates&) = delete;
    CCardCertificates& operator=(const CCardCertificates&) = delete;

    void AddRef();
    // Counts an import as running for the reader's current insertion: false once closed.
    bool BeginImport(const wchar_t* pszReader, ULONGLONG* pullInsertion) EXCLUDES(m_lock);
    void EndImport() EXCLUDES(m_lock);
    ULONGLONG InsertionOf(const wchar_t* pszReader) const REQUIRES(m_lock);
    // Deletes the certificates from the store and drops the contexts.
    void DeleteRecorded(std::vector<CCertContext>& contexts) REQUIRES(m_lock);

    std::atomic<LONG> m_cRefs;
    // Written only by the constructor and the destructor; used from several threads without a lock.
    HCERTSTORE m_hStore;

    // m_lock guards the members below. Lock order (checked): taken before the process-wide store-write
    // lock (MyStore.h), never while holding it. Held across store I/O (the add, delete and commit of
    // "MY"), never across card I/O: imports read the card before they take it.
    CCriticalSection m_lock ACQUIRED_BEFORE(g_csMyStoreWrite);
    // Every context is one reference that these records own until the certificate is deleted.
    std::map<std::wstring, std::vector<CCertContext>> m_readerCertificates GUARDED_BY(m_lock);
    std::map<std::wstring, ULONGLONG> m_readerInsertions GUARDED_BY(m_lock);
    bool m_bClosed GUARDED_BY(m_lock);
    LONG m_cRunningImports GUARDED_BY(m_lock);
    // Manual reset; set while no import runs. Set and reset under m_lock, waited on without it.
    CKernelHandle m_hImportsDone;
    // Manual reset; set by Close, so an import's pause ends at once.
    CKernelHandle m_hClosed;
};

// One import of one insertion, from its start to its end. Construction takes a reference on the
// records and counts the import as running; destruction ends it and gives the reference back. It
// lives in the import thread's start block, so no path can end an import twice or not at all.
class CImportScope
{
public:
    // Empty (false) when the records are closed: then no import may start.
    CImportScope(CCardCertificates* pCertificates, const wchar_t* pszReader);
    ~CImportScope();
    CImportScope(CImportScope&& other) noexcept;
    CImportScope& operator=(CImportScope&&) = delete;
    CImportScope(const CImportScope&) = delete;
    CImportScope& operator=(const CImportScope&) = delete;

    explicit operator bool() const { return m_pCertificates != nullptr; }
    CCardCertificates* Certificates() const { return m_pCertificates; }
    const wchar_t* Reader() const { return m_reader.c_str(); }
    ULONGLONG Insertion() const { return m_ullInsertion; }

private:
    CCardCertificates* m_pCertificates = nullptr;
    std::wstring m_reader;
    ULONGLONG m_ullInsertion = 0;
};
