// The listener's own handle on "MY": what it adds and deletes must be what every other handle sees.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "CardCertificates.h"
#include "CardListener.h"
#include "MyStore.h"
#include "StaleCertSweep.h"
#include "StoreTestUtil.h"

namespace
{
const wchar_t kBase[] = L"Microsoft Base Smart Card Crypto Provider";
const wchar_t kKsp[] = L"Microsoft Smart Card Key Storage Provider";
const wchar_t kSoftware[] = L"Microsoft Software Key Storage Provider";

// One certificate of key "k" in "Reader A", added as the import of the given insertion would add it.
bool AddForImport(CCardCertificates* pCertificates, const std::vector<BYTE>& der, ULONGLONG ullInsertion)
{
    return pCertificates->AddCertificateForTesting(der.data(), static_cast<DWORD>(der.size()), L"Reader A", L"k", 0,
                                                   ullInsertion);
}

// A reader's entry in a status answer: its state as last known and as it is now.
SCARD_READERSTATEW StateChange(const wchar_t* pszReader, DWORD dwBefore, DWORD dwNow)
{
    SCARD_READERSTATEW state = {};
    state.szReader = pszReader;
    state.dwCurrentState = dwBefore;
    state.dwEventState = dwNow;
    return state;
}

class ListenerStore : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ClearMy();
        m_card1 = FixtureCert(L"card1.der");
        m_card2 = FixtureCert(L"card2.der");
        m_card3 = FixtureCert(L"card3.der");
        m_software = FixtureCert(L"software.der");
        ASSERT_FALSE(m_card1.empty());
        ASSERT_FALSE(m_software.empty());
    }
    void TearDown() override { ClearMy(); }

    static void Add(CCardListener& listener, const std::vector<BYTE>& der, const wchar_t* pszReader,
                    const wchar_t* pszKey = L"key", DWORD dwLegacyKeySpec = 0)
    {
        listener.AddCertificateForTesting(der.data(), static_cast<DWORD>(der.size()), pszReader, pszKey, dwLegacyKeySpec);
    }

    std::vector<BYTE> m_card1, m_card2, m_card3, m_software;
};

// Makes one kind of store control (a resync or a commit) of the agent's store rounds fail while it lives.
class CFailingStoreControl
{
public:
    explicit CFailingStoreControl(DWORD dwFailingControl)
    {
        s_dwFailingControl = dwFailingControl;
        g_pfnCertControlStoreForTesting = Control;
    }
    ~CFailingStoreControl() { g_pfnCertControlStoreForTesting = CertControlStore; }
    CFailingStoreControl(const CFailingStoreControl&) = delete;
    CFailingStoreControl& operator=(const CFailingStoreControl&) = delete;

private:
    static BOOL WINAPI Control(HCERTSTORE hStore, DWORD dwFlags, DWORD dwControl, const void* pvPara)
    {
        if (dwControl != s_dwFailingControl)
            return CertControlStore(hStore, dwFlags, dwControl, pvPara);
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    static DWORD s_dwFailingControl;
};
DWORD CFailingStoreControl::s_dwFailingControl = 0;
}

TEST_F(ListenerStore, AddsAreVisibleToOthersAndLeaveWithTheirReader)
{
    CCardListener listener;
    Add(listener, m_card1, L"Reader A", L"sign-key", AT_SIGNATURE);
    Add(listener, m_card2, L"Reader B", L"cng-key", 0);

    auto mine = ListMyCertificates();
    const CMyCertificate* pCard1 = FindIn(mine, m_card1);
    const CMyCertificate* pCard2 = FindIn(mine, m_card2);
    ASSERT_NE(pCard1, nullptr);
    ASSERT_NE(pCard2, nullptr);
    ExpectKeyBinding(*pCard1, kBase, L"sign-key", 1, AT_SIGNATURE);
    ExpectKeyBinding(*pCard2, kKsp, nullptr, 0, 0);

    // Names compare exactly: another case is another reader.
    listener.OnReaderRemoved(L"reader a");
    EXPECT_EQ(ListMyCertificates().size(), 2u);

    listener.OnReaderRemoved(L"Reader A");
    mine = ListMyCertificates();
    EXPECT_EQ(FindIn(mine, m_card1), nullptr);
    EXPECT_NE(FindIn(mine, m_card2), nullptr);

    const SCARD_READERSTATEW emptied = StateChange(L"Reader B", SCARD_STATE_PRESENT, SCARD_STATE_EMPTY);
    listener.OnReaderStateChanged(&emptied);
    EXPECT_TRUE(ListMyCertificates().empty());
    EXPECT_EQ(listener.RecordedCountForTesting(L"Reader B"), 0u);
}

TEST_F(ListenerStore, DeletionsByOtherHandlesAreNeverWrittenBack)
{
    CCardListener listener;
    Add(listener, m_card1, L"Reader A");
    RemoveStaleCardCertificates();
    ASSERT_EQ(FindIn(ListMyCertificates(), m_card1), nullptr);

    // The listener's next change must not bring the swept certificate back.
    Add(listener, m_card2, L"Reader B");
    auto mine = ListMyCertificates();
    EXPECT_EQ(FindIn(mine, m_card1), nullptr);
    EXPECT_NE(FindIn(mine, m_card2), nullptr);

    // Nor a deletion made by another handle altogether.
    ClearMy();
    Add(listener, m_card3, L"Reader C");
    mine = ListMyCertificates();
    EXPECT_EQ(FindIn(mine, m_card2), nullptr);
    EXPECT_NE(FindIn(mine, m_card3), nullptr);

    // Removing readers whose certificates are already gone changes nothing else.
    listener.OnReaderRemoved(L"Reader A");
    listener.OnReaderRemoved(L"Reader B");
    mine = ListMyCertificates();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].der, m_card3);
}

TEST_F(ListenerStore, RecordedCertificatesStillDeleteAfterTheHandleReReadTheStore)
{
    CCardListener listener;
    Add(listener, m_card1, L"Reader A");
    Add(listener, m_card2, L"Reader B");  // re-reads the store before adding
    Add(listener, m_card3, L"Reader A");
    ASSERT_EQ(ListMyCertificates().size(), 3u);

    listener.OnReaderRemoved(L"Reader A");
    const auto mine = ListMyCertificates();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].der, m_card2);
}

TEST_F(ListenerStore, AnEqualCertificateIsReplacedAndRecordedEachTime)
{
    ASSERT_TRUE(AddToMy(m_card1, kSoftware, L"soft", 0, 0));
    CCardListener listener;
    Add(listener, m_card1, L"Reader A", L"first", 0);
    Add(listener, m_card1, L"Reader A", L"second", 0);

    auto mine = ListMyCertificates();
    ASSERT_EQ(CountMyCertificates(m_card1), 1u);
    const CMyCertificate* pCard1 = FindIn(mine, m_card1);
    ASSERT_NE(pCard1, nullptr);
    EXPECT_EQ(pCard1->provName, kKsp);
    EXPECT_EQ(pCard1->containerName, L"second");
    EXPECT_EQ(listener.RecordedCountForTesting(L"Reader A"), 2u);

    // The second delete finds the certificate gone and is ignored.
    listener.OnReaderRemoved(L"Reader A");
    EXPECT_EQ(CountMyCertificates(m_card1), 0u);
}

TEST_F(ListenerStore, DestructionDeletesWhatIsRecordedForEveryReader)
{
    ASSERT_TRUE(AddToMy(m_software, kSoftware, L"soft", 0, 0));
    {
        CCardListener listener;
        Add(listener, m_card1, L"Reader A");
        Add(listener, m_card2, L"Reader B", L"k", AT_KEYEXCHANGE);
        Add(listener, m_card3, L"Reader B");
        ASSERT_EQ(ListMyCertificates().size(), 4u);
    }
    const auto mine = ListMyCertificates();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].der, m_software);
}

TEST_F(ListenerStore, AddsCarryTheAgentsMarkAndRemovalLeavesACopyAnotherAgentNowOwns)
{
    CLiveOtherProcess otherAgent;
    ASSERT_TRUE(otherAgent.IsRunning());
    CCardListener listener;
    Add(listener, m_card1, L"Reader A");
    Add(listener, m_card2, L"Reader A");
    Add(listener, m_card3, L"Reader A");
    // This program is the agent here: the mark names its session, process and start time.
    EXPECT_EQ(MarkInMy(m_card1), OwnerMarkOf(GetCurrentProcess()));

    // The agent of another session adds card2 again (its mark replaces ours); card3 gets someone
    // else's description.
    ASSERT_TRUE(SetMarkInMy(m_card2, otherAgent.Mark()));
    ASSERT_TRUE(SetMarkInMy(m_card3, L"Put here by hand"));
    ASSERT_EQ(MarkInMy(m_card2), otherAgent.Mark());
    ASSERT_EQ(MarkInMy(m_card3), L"Put here by hand");
    listener.OnReaderRemoved(L"Reader A");
    const auto mine = ListMyCertificates();
    EXPECT_EQ(FindIn(mine, m_card1), nullptr);
    EXPECT_NE(FindIn(mine, m_card2), nullptr);
    EXPECT_NE(FindIn(mine, m_card3), nullptr);
}

TEST_F(ListenerStore, AnEndedInsertionAddsNothingAndLeavesTheNextOneAlone)
{
    const auto pCertificates = std::make_shared<CCardCertificates>();
    {
        CImportScope first(pCertificates, L"Reader A");
        ASSERT_TRUE(first);
        pCertificates->RemoveReader(L"Reader A");  // the card leaves while its import runs
        EXPECT_FALSE(pCertificates->IsInsertionCurrent(L"Reader A", first.Insertion()));

        CImportScope second(pCertificates, L"Reader A");
        ASSERT_TRUE(second);
        AddForImport(pCertificates.get(), m_card2, second.Insertion());
        // The late import of the first insertion, including the certificate that the second recorded.
        AddForImport(pCertificates.get(), m_card1, first.Insertion());
        AddForImport(pCertificates.get(), m_card2, first.Insertion());

        auto mine = ListMyCertificates();
        EXPECT_EQ(FindIn(mine, m_card1), nullptr);
        EXPECT_NE(FindIn(mine, m_card2), nullptr);
        EXPECT_EQ(pCertificates->RecordedCountForTesting(L"Reader A"), 1u);
        EXPECT_FALSE(pCertificates->WaitForImportsForTesting(0));
    }
    EXPECT_TRUE(pCertificates->WaitForImportsForTesting(0));  // both imports ended with their scopes
    pCertificates->RemoveReader(L"Reader A");
    EXPECT_TRUE(ListMyCertificates().empty());
}

TEST_F(ListenerStore, AnImportOutlivingTheListenerAddsNothing)
{
    auto pListenersReference = std::make_shared<CCardCertificates>();
    CCardCertificates* pCertificates = pListenersReference.get();
    const std::weak_ptr<CCardCertificates> pWeak = pListenersReference;
    // The import's scope holds a reference of its own.
    std::unique_ptr<CImportScope> pImport(new CImportScope(pListenersReference, L"Reader A"));
    ASSERT_TRUE(*pImport);
    const ULONGLONG ullInsertion = pImport->Insertion();
    AddForImport(pCertificates, m_card1, ullInsertion);
    ASSERT_EQ(ListMyCertificates().size(), 1u);

    // The listener goes while the import is stuck: a bounded wait, then its reference is dropped.
    const DWORD dwStart = GetTickCount();
    pCertificates->Close(200);
    pListenersReference.reset();
    EXPECT_LT(GetTickCount() - dwStart, 2000u);
    EXPECT_TRUE(ListMyCertificates().empty());

    EXPECT_FALSE(pCertificates->IsInsertionCurrent(L"Reader A", ullInsertion));
    AddForImport(pCertificates, m_card2, ullInsertion);
    EXPECT_TRUE(ListMyCertificates().empty());
    {
        const std::shared_ptr<CCardCertificates> pKeptByTheImport = pWeak.lock();
        ASSERT_NE(pKeptByTheImport, nullptr);
        EXPECT_FALSE(CImportScope(pKeptByTheImport, L"Reader A"));
    }
    pImport.reset();  // the last reference: the records go with it
    EXPECT_TRUE(pWeak.expired());
}

TEST_F(ListenerStore, ACertificateCountsAsAddedOnlyOnceItsCommitSucceeded)
{
    // A failed resync or commit adds nothing, records nothing, and leaves nothing that a later round of
    // the same handle would write after all.
    for (const DWORD dwFailing :
         {static_cast<DWORD>(CERT_STORE_CTRL_COMMIT), static_cast<DWORD>(CERT_STORE_CTRL_RESYNC)})
    {
        SCOPED_TRACE(dwFailing == CERT_STORE_CTRL_COMMIT ? "commit" : "resync");
        ClearMy();
        const auto pCertificates = std::make_shared<CCardCertificates>();
        CImportScope import(pCertificates, L"Reader A");
        ASSERT_TRUE(import);
        {
            CFailingStoreControl failing(dwFailing);
            EXPECT_FALSE(pCertificates->AddCertificateForTesting(m_card1.data(), static_cast<DWORD>(m_card1.size()), L"Reader A",
                                                       L"k1", 0, import.Insertion()));
        }
        EXPECT_EQ(pCertificates->RecordedCountForTesting(L"Reader A"), 0u);
        EXPECT_TRUE(ListMyCertificates().empty());

        EXPECT_TRUE(pCertificates->AddCertificateForTesting(m_card2.data(), static_cast<DWORD>(m_card2.size()), L"Reader A",
                                                  L"k2", 0, import.Insertion()));
        auto mine = ListMyCertificates();
        EXPECT_EQ(FindIn(mine, m_card1), nullptr);
        EXPECT_NE(FindIn(mine, m_card2), nullptr);
        EXPECT_EQ(pCertificates->RecordedCountForTesting(L"Reader A"), 1u);
        pCertificates->RemoveReader(L"Reader A");
        EXPECT_TRUE(ListMyCertificates().empty());
    }
}

TEST_F(ListenerStore, ImportsAddingAtOnceAreAllRecordedAndLeaveWithTheirReaders)
{
    // Batches handed over while another import's store round runs share the next round: each must
    // still end up in the store and recorded under its own reader, and go with it.
    const std::vector<std::vector<BYTE>> cards = {m_card1, m_card2, m_card3, m_software};
    CCardListener listener;
    std::vector<std::thread> imports;
    for (size_t i = 0; i < cards.size(); ++i)
    {
        const std::wstring reader = L"Reader " + std::to_wstring(i);
        imports.emplace_back([&listener, &cards, i, reader] {
            listener.AddCertificateForTesting(cards[i].data(), static_cast<DWORD>(cards[i].size()), reader.c_str(),
                                              L"key", 0);
        });
    }
    for (std::thread& import : imports)
        import.join();
    auto mine = ListMyCertificates();
    ASSERT_EQ(mine.size(), cards.size());
    for (size_t i = 0; i < cards.size(); ++i)
    {
        EXPECT_NE(FindIn(mine, cards[i]), nullptr);
        EXPECT_EQ(listener.RecordedCountForTesting((L"Reader " + std::to_wstring(i)).c_str()), 1u);
    }
    listener.OnReaderRemoved(L"Reader 1");
    mine = ListMyCertificates();
    EXPECT_EQ(mine.size(), cards.size() - 1);
    EXPECT_EQ(FindIn(mine, m_card2), nullptr);
}

namespace
{
// Counts the commits of the agent's store rounds while it lives.
class CCountingCommits
{
public:
    CCountingCommits()
    {
        s_cCommits = 0;
        g_pfnCertControlStoreForTesting = Control;
    }
    ~CCountingCommits() { g_pfnCertControlStoreForTesting = CertControlStore; }
    CCountingCommits(const CCountingCommits&) = delete;
    CCountingCommits& operator=(const CCountingCommits&) = delete;
    int Count() const { return s_cCommits; }

private:
    static BOOL WINAPI Control(HCERTSTORE hStore, DWORD dwFlags, DWORD dwControl, const void* pvPara)
    {
        if (dwControl == CERT_STORE_CTRL_COMMIT)
            ++s_cCommits;
        return CertControlStore(hStore, dwFlags, dwControl, pvPara);
    }
    static int s_cCommits;
};
int CCountingCommits::s_cCommits = 0;
}

TEST_F(ListenerStore, CardsLeavingInOnePassGoInOneStoreRoundBeforeAnyArrival)
{
    CCardListener listener;
    Add(listener, m_card1, L"Reader A");
    Add(listener, m_card2, L"Reader B");
    Add(listener, m_card3, L"Reader C");
    const ULONGLONG ullInsertionA = listener.CurrentInsertionForTesting(L"Reader A");

    CCountingCommits commits;
    SCARD_READERSTATEW emptied = StateChange(L"Reader A", SCARD_STATE_PRESENT, SCARD_STATE_EMPTY);
    listener.OnChangesBegin();
    listener.OnReaderStateChanged(&emptied);
    listener.OnReaderRemoved(L"Reader B");
    // Each card's insertion ends at once, so an import of a card that left adds nothing meanwhile.
    EXPECT_NE(listener.CurrentInsertionForTesting(L"Reader A"), ullInsertionA);
    listener.OnChangesEnd();
    auto mine = ListMyCertificates();
    EXPECT_EQ(FindIn(mine, m_card1), nullptr);
    EXPECT_EQ(FindIn(mine, m_card2), nullptr);
    EXPECT_NE(FindIn(mine, m_card3), nullptr);
    EXPECT_EQ(commits.Count(), 1);

    // A card put back in the same pass: the deletion held back is done before its arrival is handled,
    // so nothing its import adds can be taken by it.
    listener.OnChangesBegin();
    emptied.szReader = L"Reader C";
    listener.OnReaderStateChanged(&emptied);
    const SCARD_READERSTATEW arrived = StateChange(L"Reader C", SCARD_STATE_EMPTY, SCARD_STATE_PRESENT);
    listener.OnReaderStateChanged(&arrived);
    EXPECT_TRUE(ListMyCertificates().empty());
    EXPECT_EQ(listener.RecordedCountForTesting(L"Reader C"), 0u);
    listener.OnChangesEnd();
    EXPECT_EQ(commits.Count(), 2);
}
