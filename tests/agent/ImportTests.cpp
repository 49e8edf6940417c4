// Import of a registered card's certificates and their removal, in-process against the simulated
// world and Wine's CRYPT32, checked through fresh views of "MY".
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>

#include "AllocationCounter.h"
#include "CardListener.h"
#include "ProcessFigures.h"
#include "RegisteredCardFixture.h"
#include "SimControl.h"
#include "StoreTestUtil.h"
#include "TestCard.h"
#include "TestTimeouts.h"

namespace
{
// These are the provider names that ExpectKeyBinding compares against: the base CSP for keys with
// a legacy key spec, and the KSP for keys without one.
const wchar_t kBase[] = L"Microsoft Base Smart Card Crypto Provider";
const wchar_t kKsp[] = L"Microsoft Smart Card Key Storage Provider";
constexpr DWORD kEventMs = TestTimeouts::kActionMs;

// Builds a reader state as a status answer would report a present card carrying kAtr. Tests use it
// to drive the listener's callbacks directly instead of through the monitor.
SCARD_READERSTATEW PresentState(const wchar_t* pszReader)
{
    SCARD_READERSTATEW state = {};
    state.szReader = pszReader;
    state.dwEventState = SCARD_STATE_PRESENT;
    state.cbAtr = static_cast<DWORD>(kAtr.size());
    std::copy(kAtr.begin(), kAtr.end(), state.rgbAtr);
    return state;
}

// Each test starts from the base fixture's registered card type and a fresh listener. SetUp
// returns early if the base setup failed fatally, and asserts that the listener found exactly the
// one registered card.
class Import : public CRegisteredCardTest
{
protected:
    void SetUp() override
    {
        CRegisteredCardTest::SetUp();
        if (HasFatalFailure())
            return;
        m_pListener.reset(new CCardListener());
        ASSERT_EQ(m_pListener->RegisteredCardsForTesting().size(), 1u);
    }
    void TearDown() override
    {
        // The monitor was started with a raw pointer to the listener, so it stops first.
        // Destroying the listener while the monitor still runs would leave the monitor calling a
        // freed object.
        m_monitor.Stop();
        m_pListener.reset();
        CRegisteredCardTest::TearDown();
    }

    void StartMonitor() { m_monitor.Start(m_pListener.get()); }

    static bool WaitForMyCount(size_t n)
    {
        // Polls a fresh listing of MY until it holds exactly n certificates, giving up after
        // kEventMs.
        return WaitFor([n] { return ListMyCertificates().size() == n; }, kEventMs);
    }

    std::unique_ptr<CCardListener> m_pListener;
    CReaderMonitor m_monitor;
};
}

TEST_F(Import, KeysAreBoundByTheirLegacySpecAndLeaveWithTheCard)
{
    // Each case pairs a key with the binding expected for it. No legacy spec gives the KSP with
    // provider type 0. AT_KEYEXCHANGE or AT_SIGNATURE gives the base CSP with type 1 and that
    // spec.
    struct Case
    {
        SimKey key;
        const wchar_t* pszProvName;
        DWORD dwProvType;
        DWORD dwKeySpec;
    } cases[] = {
        {Key(L"cng-only", 0, L"card1.der"), kKsp, 0, 0},
        {Key(L"exchange", AT_KEYEXCHANGE, L"card2.der"), kBase, 1, AT_KEYEXCHANGE},
        {Key(L"signature", AT_SIGNATURE, L"card3.der"), kBase, 1, AT_SIGNATURE},
    };
    // The key without a certificate adds nothing, so four keys yield three certificates in MY and
    // three records.
    std::vector<SimKey> keys = {Key(L"no-certificate", AT_SIGNATURE, nullptr)};
    for (const Case& c : cases)
        keys.push_back(c.key);

    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    StartMonitor();
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, keys), ERROR_SUCCESS);
    ASSERT_TRUE(WaitForMyCount(3));

    const auto mine = ListMyCertificates();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(WideToUtf8(c.key.name));
        const CMyCertificate* pCert = FindIn(mine, c.key.certificate);
        ASSERT_NE(pCert, nullptr);
        // The container is the bare key name, without the reader.
        ExpectKeyBinding(*pCert, c.pszProvName, c.key.name.c_str(), c.dwProvType, c.dwKeySpec);
    }
    // The recorded count is read only after every import has ended, whereas the store count above
    // was only polled.
    ASSERT_TRUE(m_pListener->WaitForImportsForTesting(kEventMs));
    EXPECT_EQ(m_pListener->RecordedCountForTesting(L"Reader"), 3u);

    ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
    EXPECT_TRUE(WaitForMyCount(0));

    // Inserted again, and then the reader unplugged with the card in it.
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, keys), ERROR_SUCCESS);
    ASSERT_TRUE(WaitForMyCount(3));
    ASSERT_EQ(SimRemoveReader(L"Reader"), ERROR_SUCCESS);
    EXPECT_TRUE(WaitForMyCount(0));
}

TEST_F(Import, AReadThatFailsIsTriedAgainWithoutDuplicates)
{
    // Four keys, each with a certificate: NCryptGetProperty is called twice per key (size, then data).
    const std::vector<SimKey> keys = {Key(L"k1", 0, L"card1.der"), Key(L"k2", AT_SIGNATURE, L"card2.der"),
                                      Key(L"k3", 0, L"card3.der"), Key(L"k4", AT_KEYEXCHANGE, L"card4.der")};
    // Each entry makes the nth call of that function return the code. With four keys,
    // NCryptGetProperty call 1 is the size read of the first key, and call 4 is the data read of
    // the second.
    const SimCallFailure cases[] = {
        {"NCryptOpenStorageProvider", 1, NTE_FAIL},
        {"NCryptEnumKeys", 3, NTE_FAIL},  // the walk ends after two keys
        {"NCryptOpenKey", 1, static_cast<LONG>(SCARD_W_REMOVED_CARD)},
        {"NCryptGetProperty", 1, NTE_DEVICE_NOT_READY},
        {"NCryptGetProperty", 4, static_cast<LONG>(SCARD_E_COMM_DATA_LOST)},
    };
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, keys), ERROR_SUCCESS);
    const SCARD_READERSTATEW state = PresentState(L"Reader");
    for (const SimCallFailure& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.pszFunction << " call " << c.nth);
        ASSERT_EQ(SimFailCall(c.pszFunction, c.nth, c.lCode), ERROR_SUCCESS);
        // Each round reports the card present again directly. The import must get past the failure
        // and still add and record all four certificates exactly once.
        m_pListener->OnReaderStateChanged(&state);
        ASSERT_TRUE(m_pListener->WaitForImportsForTesting(kEventMs));
        EXPECT_EQ(ListMyCertificates().size(), 4u);
        EXPECT_EQ(m_pListener->RecordedCountForTesting(L"Reader"), 4u);
        // Removing the reader empties both the store and the records, so each round starts from
        // nothing.
        m_pListener->OnReaderRemoved(L"Reader");
        EXPECT_TRUE(ListMyCertificates().empty());
    }
}

TEST_F(Import, TheSameCertificateTwiceReplacesAnEqualOneAndLeavesNothingBehind)
{
    const std::vector<BYTE> card1 = FixtureCert(L"card1.der");
    // A software-key copy of card1 is already in MY, and the card holds card1 under two keys.
    ASSERT_TRUE(AddToMy(card1, L"Microsoft Software Key Storage Provider", L"soft", 0, 0));
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    StartMonitor();
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false,
                            {Key(L"first", 0, L"card1.der"), Key(L"second", 0, L"card1.der"), Key(L"other", 0, L"card2.der")}),
              ERROR_SUCCESS);
    // The store copy and the card's two copies of card1 end as one entry, plus card2, so the count
    // is two.
    ASSERT_TRUE(WaitForMyCount(2));
    ASSERT_TRUE(m_pListener->WaitForImportsForTesting(kEventMs));

    EXPECT_EQ(CountMyCertificates(card1), 1u);
    const auto mine = ListMyCertificates();
    const CMyCertificate* pCard1 = FindIn(mine, card1);
    ASSERT_NE(pCard1, nullptr);
    EXPECT_EQ(pCard1->provName, kKsp);
    // All three keys are recorded, although MY holds only two certificates. The replaced
    // software-key copy is not kept either, so removal leaves MY empty.
    EXPECT_EQ(m_pListener->RecordedCountForTesting(L"Reader"), 3u);

    ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
    EXPECT_TRUE(WaitForMyCount(0));
}

TEST_F(Import, TwoImportsForOneReaderRecordIntoOneEntry)
{
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, {Key(L"k1", 0, L"card1.der"), Key(L"k2", AT_SIGNATURE, L"card2.der")}),
              ERROR_SUCCESS);
    // The card reported present twice, without the monitor.
    const SCARD_READERSTATEW state = PresentState(L"Reader");
    // Two present reports for one reader start two imports of the same two keys. MY keeps two
    // certificates while the single entry records four, and one removal clears them all.
    m_pListener->OnReaderAdded(&state);
    m_pListener->OnReaderStateChanged(&state);
    ASSERT_TRUE(m_pListener->WaitForImportsForTesting(kEventMs));

    EXPECT_EQ(ListMyCertificates().size(), 2u);
    EXPECT_EQ(m_pListener->RecordedCountForTesting(L"Reader"), 4u);
    m_pListener->OnReaderRemoved(L"Reader");
    EXPECT_TRUE(ListMyCertificates().empty());
}

TEST_F(Import, ACardPulledDuringItsImportLeavesNothingAndTheNextInsertionWorks)
{
    const std::vector<SimKey> keys = {Key(L"k1", 0, L"card1.der"), Key(L"k2", 0, L"card2.der")};
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    StartMonitor();
    // Slows the import's property reads so that the card is removed while the import still runs.
    ASSERT_EQ(SimDelayCall("NCryptGetProperty", 1000), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, keys), ERROR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return !m_pListener->WaitForImportsForTesting(0); }, kEventMs));  // the import runs

    // The insertion number changes once the listener has handled the removal. The import that then
    // finishes late must add nothing and record nothing.
    const ULONGLONG ullInsertion = m_pListener->CurrentInsertionForTesting(L"Reader");
    ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_pListener->CurrentInsertionForTesting(L"Reader") != ullInsertion; }, kEventMs));
    ASSERT_TRUE(m_pListener->WaitForImportsForTesting(TestTimeouts::kActionMs));
    EXPECT_TRUE(ListMyCertificates().empty());
    EXPECT_EQ(m_pListener->RecordedCountForTesting(L"Reader"), 0u);

    ASSERT_EQ(SimDelayCall("NCryptGetProperty", 0), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, keys), ERROR_SUCCESS);
    EXPECT_TRUE(WaitForMyCount(2));
}

TEST_F(Import, NamesTooLongForAKeyPathAreSkippedNotCutOff)
{
    // "\\.\" + reader + "\" + key must fit 260 units with its terminator. Cut off to fit, the path
    // of "abcdEF" would name the key "abcd", and a 255-unit reader's scope would lose its last backslash.
    const std::wstring longReader(250, L'R');
    const std::wstring tooLongReader(255, L'S');
    ASSERT_EQ(SimAddReader(longReader), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(longReader, kAtr, false, {Key(L"abcd", 0, L"card1.der"), Key(L"abcdEF", 0, L"card2.der")}),
              ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(tooLongReader), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(tooLongReader, kAtr, false, {Key(L"k", 0, L"card3.der")}), ERROR_SUCCESS);

    StartMonitor();  // both imports have started when the first pass ends
    ASSERT_TRUE(m_pListener->WaitForImportsForTesting(kEventMs));
    const auto mine = ListMyCertificates();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].der, FixtureCert(L"card1.der"));
    EXPECT_EQ(mine[0].containerName, L"abcd");
    // Only the key that fit is recorded, and the 255-unit reader gets no certificate at all.
    EXPECT_EQ(m_pListener->RecordedCountForTesting(longReader.c_str()), 1u);
}

TEST_F(Import, UnregisteredCardsAndCardsWithoutKeysChangeNothing)
{
    // Reader A's card has an ATR other than the registered one, so its key is ignored. Reader B's
    // card matches but holds no keys.
    ASSERT_EQ(SimAddReader(L"Reader A"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader A", Bytes({0x3B, 0x8F, 0x80, 0x01}), false, {Key(L"k", 0, L"card1.der")}), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(L"Reader B"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader B", kAtr, false, {}), ERROR_SUCCESS);
    StartMonitor();
    ASSERT_TRUE(m_pListener->WaitForImportsForTesting(kEventMs));
    EXPECT_TRUE(ListMyCertificates().empty());
    EXPECT_EQ(m_pListener->RecordedCountForTesting(L"Reader B"), 0u);

    // The keyless card's reader takes the next card as usual.
    const ULONGLONG ullInsertion = m_pListener->CurrentInsertionForTesting(L"Reader B");
    ASSERT_EQ(SimRemoveCard(L"Reader B"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return m_pListener->CurrentInsertionForTesting(L"Reader B") != ullInsertion; }, kEventMs));
    ASSERT_EQ(SimInsertCard(L"Reader B", kAtr, false, {Key(L"k", 0, L"card2.der")}), ERROR_SUCCESS);
    EXPECT_TRUE(WaitForMyCount(1));
}

TEST_F(Import, InsertionsAndRemovalsLeaveNoAllocationOrHandleBehind)
{
    // The monitor, the listener and the imports run here in the test program, so what the agent's own
    // code allocates is counted exactly (Windows DLLs allocate elsewhere and are not).
    const std::vector<SimKey> keys = {Key(L"k1", AT_SIGNATURE, L"card1.der"), Key(L"k2", 0, L"card2.der")};
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    StartMonitor();
    // Runs one full insertion and removal, ending only when MY is empty again and every import has
    // finished.
    const auto cycle = [&] {
        ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, keys), ERROR_SUCCESS);
        ASSERT_TRUE(WaitForMyCount(2));
        ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
        ASSERT_TRUE(WaitForMyCount(0));
        ASSERT_TRUE(m_pListener->WaitForImportsForTesting(kEventMs));
    };
    // The monitor's cycle allocates and frees its reader list as it goes: the least count seen over two
    // cycles is the one between them.
    const auto quietBytes = [] {
        const ULONG cCycles = CReaderMonitor::CompletedCyclesForTesting();
        size_t cbLeast = LiveAllocatedBytes();
        WaitFor(
            [&] {
                cbLeast = std::min(cbLeast, LiveAllocatedBytes());
                return CReaderMonitor::CompletedCyclesForTesting() - cCycles >= 2;
            },
            kEventMs, 1);
        return cbLeast;
    };
    // Three cycles run before the baseline, so allocations made only on first use are already in
    // it.
    for (int i = 0; i < 3; ++i)
        cycle();
    const size_t cbBefore = quietBytes();
    const DWORD cHandlesBefore = MeasureProcess(GetCurrentProcess()).cHandles;
    constexpr int kCycles = 60;
    // An ASSERT inside the lambda returns only from the lambda, so the loop checks for a fatal
    // failure itself, and the assertion after it reports one.
    for (int i = 0; i < kCycles && !HasFatalFailure(); ++i)
        cycle();
    ASSERT_FALSE(HasFatalFailure());
    const size_t cbAfter = quietBytes();
    const DWORD cHandlesAfter = MeasureProcess(GetCurrentProcess()).cHandles;
    std::cout << kCycles << " cycles: live C++ bytes " << cbBefore << " -> " << cbAfter << ", handles " << cHandlesBefore
              << " -> " << cHandlesAfter << std::endl;
    // Anything kept per cycle would be at least 60 blocks (and 60 handles) more.
    EXPECT_LE(cbAfter, cbBefore + 256);
    EXPECT_LE(cHandlesAfter, cHandlesBefore + 2);
}
