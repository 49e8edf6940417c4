// The registered-card table read from the smart-card database, and which cards it recognises.
#include <gtest/gtest.h>

#include <cstring>

#include "CardListener.h"
#include "CardTypeRows.h"
#include "KeyPath.h"
#include "ProductNames.h"
#include "TestLib.h"

namespace
{
// The provider a row must name exactly, in this case, to be registered.
const wchar_t kBase[] = L"Microsoft Base Smart Card Crypto Provider";

// Consecutive byte values from first, e.g. Sequence(3) is 3B 3C 3D; the cases' ATRs have distinct
// bytes this way.
std::vector<BYTE> Sequence(size_t cb, BYTE first = 0x3B)
{
    std::vector<BYTE> bytes(cb);
    for (size_t i = 0; i < cb; ++i)
        bytes[i] = static_cast<BYTE>(first + i);
    return bytes;
}

// A reader state with only SCARD_STATE_PRESENT set and the ATR copied in; rgbAtr holds 36 bytes,
// and the cases here pass at most 19.
SCARD_READERSTATEW PresentCard(const std::vector<BYTE>& atr)
{
    SCARD_READERSTATEW state = {};
    state.szReader = L"Reader";
    state.dwEventState = SCARD_STATE_PRESENT;
    state.cbAtr = static_cast<DWORD>(atr.size());
    std::memcpy(state.rgbAtr, atr.data(), atr.size());
    return state;
}

class RegisteredCards : public ::testing::Test
{
protected:
    // Deletes the smart-card database key, so each test sees only the rows it adds itself.
    void SetUp() override { RegDeleteTreeIfAny(HKEY_LOCAL_MACHINE, ProductNames::kSmartCardDatabaseKey); }
    CCardTypeRows m_rows;
};
}

// As the table shows, the provider must match exactly with case, while the minidriver matches when
// the name ends in tavRoMD.dll in any case, whatever comes before it; ten characters or a suffix
// fail.
TEST_F(RegisteredCards, CardTypeTestsDecideWhichRowsAreRegistered)
{
    const std::vector<BYTE> atr = Sequence(19);
    const std::vector<BYTE> mask(19, 0xFF);
    struct Case
    {
        const char* what;
        const wchar_t* pszProvider;
        const wchar_t* pszMinidriver;
        std::vector<BYTE> atr;
        std::vector<BYTE> mask;
        bool registered;
        // The ATR length the listener keeps: the ATR's own length, or the mask's when that is
        // shorter (19 bytes with a 17-byte mask keeps 17); 37 bytes or a mask longer than the ATR
        // drops the row.
        DWORD cbAtr;
    } cases[] = {
        {"exact names", kBase, L"tavRoMD.dll", atr, mask, true, 19},
        {"provider in other case", L"Microsoft base smart card crypto provider", L"tavRoMD.dll", atr, mask, false, 0},
        {"provider with extra characters", L"Microsoft Base Smart Card Crypto Provider 2", L"tavRoMD.dll", atr, mask, false, 0},
        {"other provider", L"Microsoft Smart Card Key Storage Provider", L"tavRoMD.dll", atr, mask, false, 0},
        {"no provider", nullptr, L"tavRoMD.dll", atr, mask, false, 0},
        {"minidriver in capitals", kBase, L"TAVROMD.DLL", atr, mask, true, 19},
        {"minidriver after a path", kBase, L"C:\\Windows\\System32\\tavRoMD.dll", atr, mask, true, 19},
        {"minidriver after one letter", kBase, L"xtavRoMD.dll", atr, mask, true, 19},
        {"minidriver of 10 characters", kBase, L"avRoMD.dll", atr, mask, false, 0},
        {"other minidriver", kBase, L"tavRoMD.dll.bak", atr, mask, false, 0},
        {"no minidriver", kBase, nullptr, atr, mask, false, 0},
        {"ATR of 36 bytes", kBase, L"tavRoMD.dll", Sequence(36), std::vector<BYTE>(36, 0xFF), true, 36},
        {"ATR of 37 bytes", kBase, L"tavRoMD.dll", Sequence(37), std::vector<BYTE>(37, 0xFF), false, 0},
        {"mask longer than the ATR", kBase, L"tavRoMD.dll", atr, std::vector<BYTE>(20, 0xFF), false, 0},
        {"mask shorter than the ATR", kBase, L"tavRoMD.dll", atr, std::vector<BYTE>(17, 0xFF), true, 17},
        {"empty ATR and mask", kBase, L"tavRoMD.dll", {}, {}, true, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Clears the rows, so the listener built for this case reads only this case's row.
        m_rows.Clear();
        ASSERT_TRUE(m_rows.Add(CardTypeRow{L"Row", c.pszProvider, c.pszMinidriver, c.atr, c.mask}));
        CCardListener listener;
        ASSERT_EQ(listener.RegisteredCardsForTesting().size(), c.registered ? 1u : 0u);
        if (c.registered)
        {
            EXPECT_EQ(listener.RegisteredCardsForTesting()[0].cbAtr, c.cbAtr);
        }
    }
}

TEST_F(RegisteredCards, CardsMatchByLengthAndMask)
{
    // Rows: an exact ATR; one with a wildcard in its third byte; one whose ATR has 1 bits under 0 mask
    // bits (never matches); one whose mask is two bytes shorter than its ATR; one unregistered type.
    ASSERT_TRUE(m_rows.Add(RegisteredRow(L"Exact", Bytes({0x3B, 0x8F, 0x80, 0x01}), Bytes({0xFF, 0xFF, 0xFF, 0xFF}))));
    // Mask 00 in the third byte, so any value there matches: 3B 7F A5 45 is accepted, while 3B 7E
    // 00 45 differs under 1 bits.
    ASSERT_TRUE(m_rows.Add(RegisteredRow(L"Wildcard", Bytes({0x3B, 0x7F, 0x00, 0x45}), Bytes({0xFF, 0xFF, 0x00, 0xFF}))));
    // The card's third byte ANDed with F0 can never give 0F, so no card matches this row.
    ASSERT_TRUE(m_rows.Add(RegisteredRow(L"Impossible", Bytes({0x3B, 0x6F, 0x0F}), Bytes({0xFF, 0xFF, 0xF0}))));
    // Only the mask's length of 17 bytes counts: a 17-byte card with these first bytes matches,
    // and the full 19-byte ATR does not.
    ASSERT_TRUE(m_rows.Add(RegisteredRow(L"ShortMask", Sequence(19, 0x10), std::vector<BYTE>(17, 0xFF))));
    // The minidriver name other.dll fails the type test, so 4 of the 5 rows are registered.
    ASSERT_TRUE(m_rows.Add(CardTypeRow{L"Foreign", kBase, L"other.dll", Bytes({0x3B, 0x11}), Bytes({0xFF, 0xFF})}));

    CCardListener listener;
    ASSERT_EQ(listener.RegisteredCardsForTesting().size(), 4u);
    struct Case
    {
        const char* what;
        std::vector<BYTE> atr;
        bool registered;
    } cases[] = {
        {"exact ATR", Bytes({0x3B, 0x8F, 0x80, 0x01}), true},
        {"exact ATR plus one byte", Bytes({0x3B, 0x8F, 0x80, 0x01, 0x00}), false},
        {"exact ATR less one byte", Bytes({0x3B, 0x8F, 0x80}), false},
        {"one bit off under the mask", Bytes({0x3B, 0x8F, 0x80, 0x03}), false},
        {"different only under 0 mask bits", Bytes({0x3B, 0x7F, 0xA5, 0x45}), true},
        {"different under 1 mask bits", Bytes({0x3B, 0x7E, 0x00, 0x45}), false},
        {"registered ATR with bits under 0 mask bits", Bytes({0x3B, 0x6F, 0x0F}), false},
        {"short mask: card of the mask's length", Sequence(17, 0x10), true},
        {"short mask: card of the ATR's length", Sequence(19, 0x10), false},
        {"unregistered type", Bytes({0x3B, 0x11}), false},
        {"empty ATR without an empty row", {}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        const SCARD_READERSTATEW state = PresentCard(c.atr);
        EXPECT_EQ(listener.IsRegisteredCardForTesting(&state), c.registered);
    }
}

// Two rows with the same ATR are both kept; with no database key at all, the table is empty.
TEST_F(RegisteredCards, DuplicatesStayAndNoKeyMeansNoCards)
{
    {
        CCardListener listener;
        EXPECT_TRUE(listener.RegisteredCardsForTesting().empty());
    }
    ASSERT_TRUE(m_rows.Add(RegisteredRow(L"One", Bytes({0x3B, 0x01}), Bytes({0xFF, 0xFF}))));
    ASSERT_TRUE(m_rows.Add(RegisteredRow(L"Two", Bytes({0x3B, 0x01}), Bytes({0xFF, 0xFF}))));
    CCardListener listener;
    EXPECT_EQ(listener.RegisteredCardsForTesting().size(), 2u);
}

// On a name too long for the buffer, both formatters return false and leave an empty string, never
// a cut-off prefix.
TEST(KeyPaths, NamesThatDoNotFitAreNeverCutOff)
{
    struct Case
    {
        size_t cchReader;
        size_t cchKey;
        bool scopeFits;
        bool pathFits;
    } cases[] = {
        {10, 10, true, true},
        {254, 0, true, true},    // "\\.\" + 254 + "\" + NUL = 260
        {255, 0, false, false},  // both need 261
        {250, 4, true, true},    // path: 4 + 250 + 1 + 4 + NUL = 260
        {250, 5, true, false},
        {400, 1, false, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.cchReader << " + " << c.cchKey);
        const std::wstring reader(c.cchReader, L'R');
        const std::wstring key(c.cchKey, L'K');
        wchar_t szBuffer[kKeyPathChars];
        ASSERT_EQ(FormatEnumScope(szBuffer, kKeyPathChars, reader.c_str()), c.scopeFits);
        EXPECT_EQ(std::wstring(szBuffer), c.scopeFits ? L"\\\\.\\" + reader + L"\\" : L"");
        ASSERT_EQ(FormatKeyPath(szBuffer, kKeyPathChars, reader.c_str(), key.c_str()), c.pathFits);
        EXPECT_EQ(std::wstring(szBuffer), c.pathFits ? L"\\\\.\\" + reader + L"\\" + key : L"");
    }
}
