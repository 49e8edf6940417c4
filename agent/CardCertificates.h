#pragma once
// The certificates that the card listener added to "MY", recorded per reader, and the insertions
// that its import threads work for. Shared by the listener (CardListener.h) and its imports
// (CertImport.h).
#include <windows.h>
#include <wincrypt.h>

#include <map>
#include <memory>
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
    bool bAdded = false;     // set by AddCertificates: committed to the store, marked, bound and recorded
    bool bRetry = false;     // set by AddCertificates: the store round failed, another try may add it
};

// Held through std::shared_ptr, so an import that outlives the listener still finds it; once closed,
// nothing more is recorded or added. Every insertion of a card into a reader has a number; a removal
// ends the insertion by counting the number up, and an import adds only for the insertion it began with.
class CCardCertificates
{
public:
    CCardCertificates();
    ~CCardCertificates();
    CCardCertificates(const CCardCertificates&) = delete;
    CCardCertificates& operator=(const CCardCertificates&) = delete;

    // False once the card of that insertion has been reported gone, or the records are closed.
    bool IsInsertionCurrent(const wchar_t* pszReader, ULONGLONG ullInsertion) EXCLUDES(m_stateLock);
    // Adds the certificates with their key-provider information and records them under the reader,
    // unless the insertion has ended, in which case the store is left alone. Imports that are ready while
    // another one's store round runs go into the next round together: one resync and one commit serve
    // them all. Returns once the batch's round is done; each entry's bAdded and bRetry say how it went.
    void AddCertificates(std::vector<CardCertificate>* pBatch, const wchar_t* pszReader, ULONGLONG ullInsertion)
        EXCLUDES(m_lock, m_stateLock);
    // The same for one certificate, as if an import had read it.
    bool AddCertificateForTesting(const BYTE* pbCertificate, DWORD cbCertificate, const wchar_t* pszReader,
                        const wchar_t* pszContainer, DWORD dwLegacyKeySpec, ULONGLONG ullInsertion)
        EXCLUDES(m_lock, m_stateLock);
    // Ends the reader's insertion and deletes what was recorded for it.
    void RemoveReader(const wchar_t* pszReader) EXCLUDES(m_lock, m_stateLock);
    // The two halves of RemoveReader: ending an insertion (cheap: no store I/O), and deleting what is
    // recorded for readers whose insertions have ended, in one store round for them all.
    void EndInsertion(const wchar_t* pszReader) EXCLUDES(m_stateLock);
    void DeleteReaderCertificates(const std::vector<std::wstring>& readers) EXCLUDES(m_lock, m_stateLock);
    // Ends every insertion, waits up to dwWaitMs for running imports and deletes what is recorded.
    void Close(DWORD dwWaitMs) EXCLUDES(m_lock, m_stateLock);
    // Pauses an import before it tries again; false (at once) when the records are closed meanwhile.
    bool PauseUnlessClosed(DWORD dwPauseMs);

    size_t RecordedCountForTesting(const wchar_t* pszReader) EXCLUDES(m_lock);
    // True once no import runs, within the time.
    bool WaitForImportsForTesting(DWORD dwTimeoutMs);
    ULONGLONG CurrentInsertionForTesting(const wchar_t* pszReader) EXCLUDES(m_stateLock);

private:
    friend class CImportScope;
    // One import's batch waiting for a store round; it lives on the waiting import's stack.
    struct CPendingAdd;

    // Counts an import as running for the reader's current insertion: false once closed.
    bool BeginImport(const wchar_t* pszReader, ULONGLONG* pullInsertion) EXCLUDES(m_stateLock);
    void EndImport() EXCLUDES(m_stateLock);
    // True once no import runs, within the time.
    bool WaitForImports(DWORD dwTimeoutMs) EXCLUDES(m_stateLock);
    ULONGLONG InsertionOf(const wchar_t* pszReader) const REQUIRES(m_stateLock);
    // One store round for every batch handed over so far.
    // Its log lines go into *pLog (only while the debug log is on), for the caller to write once it has
    // left m_lock.
    void RunAddRound(const std::vector<CPendingAdd*>& round, std::vector<std::wstring>* pLog) REQUIRES(m_lock);
    // The batches whose insertion is still current; the others are done, with nothing added.
    std::vector<CPendingAdd*> CurrentBatches(const std::vector<CPendingAdd*>& round, std::vector<std::wstring>* pLog)
        REQUIRES(m_lock);
    // Drops the records of the readers and deletes their certificates from the store in one round; the
    // log lines, each starting with pszLogPrefix, go into *pLog as with DeleteRecorded.
    void DeleteReadersRecorded(const std::vector<std::wstring>& readers, const wchar_t* pszLogPrefix,
                               std::vector<std::wstring>* pLog) REQUIRES(m_lock);
    // Deletes the certificates from the store, in one round, and drops the contexts. pszReaders names
    // their readers for the log; a failure's line goes into *pLog (only while the debug log is on), to be
    // written after m_lock.
    void DeleteRecorded(std::vector<CCertContext>& contexts, const wchar_t* pszReaders, std::vector<std::wstring>* pLog)
        REQUIRES(m_lock);

    // Opened by the constructor, closed by the destructor (declared first: closed last); used from
    // several threads without a lock, its writes only inside store rounds.
    CListenerStore m_store;

    // m_lock guards the records and makes the store rounds (add, delete, commit of "MY") take turns.
    // Lock order: taken before m_stateLock and before the process-wide store-write lock (MyStore.h),
    // never while holding either. Held across store I/O, never across card I/O: imports read the card
    // before they hand their batch over.
    CCriticalSection m_lock ACQUIRED_BEFORE(m_stateLock, g_csMyStoreWrite);
    // Every context is one reference that these records own until the certificate is deleted.
    std::map<std::wstring, std::vector<CCertContext>> m_readerCertificates GUARDED_BY(m_lock);

    // m_stateLock guards the insertions, the closed flag, the running imports and the batches handed
    // over. A leaf: nothing is taken while it is held, and it is never held across I/O, so imports
    // reading a card and the monitor ending an insertion never wait for a store round.
    CSrwLock m_stateLock;
    std::map<std::wstring, ULONGLONG> m_readerInsertions GUARDED_BY(m_stateLock);
    bool m_bClosed GUARDED_BY(m_stateLock);
    LONG m_cRunningImports GUARDED_BY(m_stateLock);
    std::vector<CPendingAdd*> m_pendingAdds GUARDED_BY(m_stateLock);
    // Woken when the last running import ends. A condition variable, not an event: an import's start
    // and end then cost no call into the kernel (under Wine, none into its server either).
    CONDITION_VARIABLE m_importsDone = CONDITION_VARIABLE_INIT;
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
    CImportScope(const std::shared_ptr<CCardCertificates>& pCertificates, const wchar_t* pszReader);
    ~CImportScope();
    CImportScope(CImportScope&& other) noexcept = default;
    CImportScope& operator=(CImportScope&&) = delete;
    CImportScope(const CImportScope&) = delete;
    CImportScope& operator=(const CImportScope&) = delete;

    explicit operator bool() const { return m_pCertificates != nullptr; }
    CCardCertificates* Certificates() const { return m_pCertificates.get(); }
    const wchar_t* Reader() const { return m_reader.c_str(); }
    ULONGLONG Insertion() const { return m_ullInsertion; }

private:
    std::shared_ptr<CCardCertificates> m_pCertificates;
    std::wstring m_reader;
    ULONGLONG m_ullInsertion = 0;
};
