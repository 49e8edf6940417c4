// The sweep of smart-card certificates from "MY", checked through a fresh view of the store. This test
// program plays the agent: a certificate marked with its own process is one the agent added.
#include <gtest/gtest.h>

#include "StaleCertSweep.h"
#include "StoreTestUtil.h"

namespace
{
// The two smart-card provider names the cases spell exactly, and a software provider whose
// certificates are expected to stay after every sweep.
const wchar_t kBase[] = L"Microsoft Base Smart Card Crypto Provider";
const wchar_t kKsp[] = L"Microsoft Smart Card Key Storage Provider";
const wchar_t kSoftware[] = L"Microsoft Software Key Storage Provider";

// Each test starts and ends with an empty "MY", so no certificate from one test can change another
// test's counts.
class Sweep : public ::testing::Test
{
protected:
    void SetUp() override { ClearMy(); }
    void TearDown() override { ClearMy(); }

    // Certificates added with this mark are treated as added by this agent, because the mark is
    // derived from the current process.
    static std::wstring OwnMark() { return OwnerMarkOf(GetCurrentProcess()); }
};
}

TEST_F(Sweep, RemovesOnlyMarkedCertificatesBoundToTheSmartCardProviders)
{
    const std::vector<BYTE> card = FixtureCert(L"card1.der");
    const std::vector<BYTE> software = FixtureCert(L"software.der");
    // The provider name must match exactly. The lowercase spelling, the trailing space, the
    // shortened name and missing key-provider information all keep the certificate. Both the
    // provider-type-1 form with a key spec and the 0/0 form are removed.
    struct Case
    {
        const wchar_t* pszProvName;  // null: no key-provider information
        const wchar_t* pszContainer;
        DWORD dwProvType;
        DWORD dwKeySpec;
        bool removed;
    } cases[] = {
        {kBase, L"any container", 1, AT_KEYEXCHANGE, true},
        {kBase, L"", 0, 0, true},
        {kKsp, L"cng", 0, 0, true},
        {kKsp, L"cng", 1, AT_SIGNATURE, true},
        {kSoftware, L"soft", 0, 0, false},
        {L"Microsoft base smart card crypto provider", L"c", 1, AT_SIGNATURE, false},
        {L"Microsoft Smart Card Key Storage Provider ", L"c", 0, 0, false},
        {L"Microsoft Smart Card Key Storage", L"c", 0, 0, false},
        {nullptr, nullptr, 0, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.pszProvName ? WideToUtf8(c.pszProvName) : "no key-provider information"));
        // Every case adds the same card certificate, so a certificate kept by the previous case
        // would otherwise make the count 2.
        ClearMy();
        // Both carry this agent's mark: only the provider decides.
        ASSERT_TRUE(AddMarkedToMy(card, c.pszProvName, c.pszContainer, c.dwProvType, c.dwKeySpec, OwnMark()));
        // The software certificate carries the same mark and still stays, so the mark alone never
        // causes removal.
        ASSERT_TRUE(AddMarkedToMy(software, kSoftware, OwnMark()));

        RemoveStaleCardCertificates();
        EXPECT_EQ(CountMyCertificates(card), c.removed ? 0u : 1u);
        EXPECT_EQ(CountMyCertificates(software), 1u);
    }
}

TEST_F(Sweep, LeavesWhatIsNotOursOrStillOwnedByARunningAgent)
{
    // The other agent must still be running, so that its mark names a live process when the sweep
    // runs.
    CLiveOtherProcess otherAgent;
    ASSERT_TRUE(otherAgent.IsRunning());
    // An empty mark here would only repeat the "no description" case.
    const std::wstring endedAgent = MarkOfEndedProcess();
    ASSERT_FALSE(endedAgent.empty());
    const std::wstring ownMark = OwnMark();
    // The last case flips the mark's final character ('0' becomes '1', anything else becomes '0')
    // and still expects removal. The trailing-space case before it expects the certificate to
    // stay.
    struct Case
    {
        const char* what;
        std::wstring mark;  // empty: no description at all
        bool removed;
    } cases[] = {
        {"added by this agent", ownMark, true},
        {"added by an agent that has ended", endedAgent, true},
        {"added by an agent that still runs", otherAgent.Mark(), false},
        {"put there by another program", L"", false},
        {"described by someone else", L"Corporate smart card logon", false},
        {"a mark with a trailing character", ownMark + L" ", false},
        {"this process id with another start time", ownMark.substr(0, ownMark.size() - 1) +
                                                         (ownMark.back() == L'0' ? L"1" : L"0"),
         true},
    };
    const std::vector<BYTE> card = FixtureCert(L"card2.der");
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClearMy();
        // Every certificate is bound to the smart-card key storage provider, so only the mark
        // decides the outcome.
        ASSERT_TRUE(AddMarkedToMy(card, kKsp, c.mark));
        RemoveStaleCardCertificates();
        EXPECT_EQ(CountMyCertificates(card), c.removed ? 0u : 1u);
    }
}

TEST_F(Sweep, RemovesManyInARowInOneWalk)
{
    const wchar_t* rgpszCards[] = {L"card1.der", L"card2.der", L"card3.der", L"card4.der"};
    // Even indices use kBase with type 1 and AT_KEYEXCHANGE; odd ones use kKsp with 0/0. For
    // example, i=1 gives card2.der on kKsp.
    for (int i = 0; i < 4; ++i)
    {
        const std::vector<BYTE> der = FixtureCert(rgpszCards[i]);
        ASSERT_TRUE(AddMarkedToMy(der, i % 2 ? kKsp : kBase, L"key", i % 2 ? 0 : 1, i % 2 ? 0 : AT_KEYEXCHANGE, OwnMark()));
    }
    // This certificate is added without a mark, and it must be the only one left after the sweep.
    ASSERT_TRUE(AddToMy(FixtureCert(L"software.der")));
    RemoveStaleCardCertificates();
    const auto mine = ListMyCertificates();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].der, FixtureCert(L"software.der"));

    // An empty store, and a second sweep over it, change nothing.
    ClearMy();
    // Sweeping an already empty store must leave it empty.
    RemoveStaleCardCertificates();
    EXPECT_TRUE(ListMyCertificates().empty());
}
