// The sweep of smart-card certificates from "MY", checked through a fresh view of the store.
#include <gtest/gtest.h>

#include "StaleCertSweep.h"
#include "StoreTestUtil.h"

namespace
{
class Sweep : public ::testing::Test
{
protected:
    void SetUp() override { ClearMy(); }
    void TearDown() override { ClearMy(); }
};
}

TEST_F(Sweep, RemovesExactlyTheCertificatesBoundToTheSmartCardProviders)
{
    const std::vector<BYTE> card = FixtureCert(L"card1.der");
    const std::vector<BYTE> software = FixtureCert(L"software.der");
    struct Case
    {
        const wchar_t* pszProvName;  // null: no key-provider information
        const wchar_t* pszContainer;
        DWORD dwProvType;
        DWORD dwKeySpec;
        bool removed;
    } cases[] = {
        {L"Microsoft Base Smart Card Crypto Provider", L"any container", 1, AT_KEYEXCHANGE, true},
        {L"Microsoft Base Smart Card Crypto Provider", L"", 0, 0, true},
        {L"Microsoft Smart Card Key Storage Provider", L"cng", 0, 0, true},
        {L"Microsoft Smart Card Key Storage Provider", L"cng", 1, AT_SIGNATURE, true},
        {L"Microsoft Software Key Storage Provider", L"soft", 0, 0, false},
        {L"Microsoft base smart card crypto provider", L"c", 1, AT_SIGNATURE, false},
        {L"Microsoft Smart Card Key Storage Provider ", L"c", 0, 0, false},
        {L"Microsoft Smart Card Key Storage", L"c", 0, 0, false},
        {nullptr, nullptr, 0, 0, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << (c.pszProvName ? WideToUtf8(c.pszProvName) : "no key-provider information"));
        ClearMy();
        ASSERT_TRUE(AddToMy(card, c.pszProvName, c.pszContainer, c.dwProvType, c.dwKeySpec));
        ASSERT_TRUE(AddToMy(software, L"Microsoft Software Key Storage Provider", L"soft", 0, 0));

        RemoveStaleCardCertificates();
        EXPECT_EQ(CountMyCertificates(card), c.removed ? 0u : 1u);
        EXPECT_EQ(CountMyCertificates(software), 1u);
    }
}

TEST_F(Sweep, RemovesManyInARowInOneWalk)
{
    const wchar_t* rgpszCards[] = {L"card1.der", L"card2.der", L"card3.der", L"card4.der"};
    for (int i = 0; i < 4; ++i)
    {
        ASSERT_TRUE(AddToMy(FixtureCert(rgpszCards[i]),
                            i % 2 ? L"Microsoft Smart Card Key Storage Provider" : L"Microsoft Base Smart Card Crypto Provider",
                            L"key", i % 2 ? 0 : 1, i % 2 ? 0 : AT_KEYEXCHANGE));
    }
    ASSERT_TRUE(AddToMy(FixtureCert(L"software.der")));
    RemoveStaleCardCertificates();
    const auto mine = ListMyCertificates();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].der, FixtureCert(L"software.der"));

    // An empty store, and a second sweep over it, change nothing.
    ClearMy();
    RemoveStaleCardCertificates();
    EXPECT_TRUE(ListMyCertificates().empty());
}
