// The agent's pure rules: what a reader's change of state means, and the owner mark on certificates.
#include <gtest/gtest.h>

#include <string>

#include "OwnerMark.h"
#include "PresenceChange.h"

namespace
{
// Each state flag takes a bit of its own below bit 16, so rows combine them with | and Count never
// overlaps them.
constexpr uint32_t kEmpty = 0x0010;
constexpr uint32_t kPresent = 0x0020;
constexpr uint32_t kInUse = 0x0100 | 0x0080;  // INUSE | EXCLUSIVE
constexpr uint32_t kMute = 0x0200;
constexpr uint32_t kIgnore = 0x0001;
constexpr uint32_t kUnknown = 0x0004;

// Shifts an event counter into the upper 16 bits: Count(3) is 0x30000, and Count(0xFFFF) is the
// largest, so in the wrap row the next counter, 1, is smaller yet still a change.
constexpr uint32_t Count(uint32_t n)
{
    return n << 16;
}
}

// A readable card is one present and not mute; a row expects removal when one was there before and
// arrival when one is there after, unless the counter and readability both stay the same, so a
// counter jump with readable cards on both sides is a swap and sets both.
TEST(PresenceChanges, ReadableCardsComeAndGoAndASwapIsBoth)
{
    struct Case
    {
        const char* what;
        // Zero as the previous word means no state seen yet, as in the first-sight row.
        uint32_t dwPrevious;
        uint32_t dwNew;
        // The two expectations are independent: a swap sets both, and the reader-going-away row
        // expects neither even though a readable card was there before.
        bool bRemoval;
        bool bArrival;
    } cases[] = {
        {"insertion", Count(2) | kEmpty, Count(3) | kPresent, false, true},
        {"removal", Count(3) | kPresent, Count(4) | kEmpty, true, false},
        {"taken by another application", Count(3) | kPresent, Count(3) | kPresent | kInUse, false, false},
        {"swapped between two looks", Count(3) | kPresent, Count(5) | kPresent, true, true},
        {"swapped while held", Count(3) | kPresent | kInUse, Count(5) | kPresent, true, true},
        {"in and out between two looks", Count(2) | kEmpty, Count(4) | kEmpty, false, false},
        {"mute card arrives", Count(2) | kEmpty, Count(3) | kPresent | kMute, false, false},
        {"mute card leaves", Count(3) | kPresent | kMute, Count(4) | kEmpty, false, false},
        {"mute card turns readable", Count(3) | kPresent | kMute, Count(3) | kPresent, false, true},
        {"readable card turns mute", Count(3) | kPresent, Count(3) | kPresent | kMute, true, false},
        {"swapped for a mute card", Count(3) | kPresent, Count(5) | kPresent | kMute, true, false},
        {"mute card swapped for a readable one", Count(3) | kPresent | kMute, Count(5) | kPresent, false, true},
        {"reader going away with a card", Count(3) | kPresent, kUnknown | kIgnore, false, false},
        {"first sight of a card (unaware before)", 0, Count(1) | kPresent, false, true},
        {"event count wraps", Count(0xFFFF) | kPresent, Count(1) | kPresent, true, true},
    };
    for (const Case& c : cases)
    {
        // Labels the failing row in the test output.
        SCOPED_TRACE(c.what);
        const PresenceChange change = ClassifyPresenceChange(c.dwPrevious, c.dwNew);
        EXPECT_EQ(change.bRemoval, c.bRemoval);
        EXPECT_EQ(change.bArrival, c.bArrival);
    }
}

TEST(OwnerMarks, FormatAndParseRoundTrip)
{
    const AgentInstance instances[] = {
        {1, 1234, 0x01DD8AC0D4D98B8CULL},
        {0, 0, 0},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFULL},
    };
    // Covers ordinary, zero and maximal field values; each must format and then parse back equal.
    for (const AgentInstance& instance : instances)
    {
        wchar_t szMark[kOwnerMarkChars];
        ASSERT_TRUE(FormatOwnerMark(instance, szMark, kOwnerMarkChars));
        const size_t cch = std::wstring(szMark).size();
        AgentInstance parsed = {};
        EXPECT_TRUE(ParseOwnerMark(szMark, cch + 1, &parsed));  // as the property holds it, with its NUL
        EXPECT_TRUE(parsed == instance);
        EXPECT_TRUE(ParseOwnerMark(szMark, cch, &parsed));  // without it
        // One unit short drops the last hex digit, leaving 15, which must be rejected.
        EXPECT_FALSE(ParseOwnerMark(szMark, cch - 1, &parsed));
    }
    wchar_t szMark[kOwnerMarkChars];
    ASSERT_TRUE(FormatOwnerMark(AgentInstance{1, 1234, 0x01DD8AC0D4D98B8CULL}, szMark, kOwnerMarkChars));
    // Session and process print in decimal and started as exactly 16 uppercase hex digits, the
    // strict forms the next test holds the parser to.
    EXPECT_STREQ(szMark, L"tavRoCertProp session=1 process=1234 started=01DD8AC0D4D98B8C");

    // Too small a buffer gives nothing rather than a cut-off mark.
    EXPECT_FALSE(FormatOwnerMark(AgentInstance{1, 1234, 5}, szMark, 20));
    // 20 units cannot hold the mark, and the failed call leaves the buffer empty instead of partly
    // written.
    EXPECT_STREQ(szMark, L"");
}

// Parsing accepts only the exact form: name and case as written, single spaces, decimal numbers
// without leading zeros that fit 32 bits, 16 uppercase hex digits and nothing after.
TEST(OwnerMarks, AnythingButAnExactMarkIsNone)
{
    const wchar_t* rgpszTexts[] = {
        L"",
        L"A description someone wrote",
        L"tavRoCertProp session=1 process=1234 started=01DD8AC0D4D98B8",     // 15 hex digits
        L"tavRoCertProp session=1 process=1234 started=01DD8AC0D4D98B8C0",   // 17
        L"tavRoCertProp session=1 process=1234 started=01dd8ac0d4d98b8c",    // lower case
        L"tavRoCertProp session=1 process=1234 started=01DD8AC0D4D98B8C ",   // trailing text
        L"tavRoCertProp session=01 process=1234 started=01DD8AC0D4D98B8C",   // leading zero
        L"tavRoCertProp session= process=1234 started=01DD8AC0D4D98B8C",     // no digits
        L"tavRoCertProp session=4294967296 process=1 started=01DD8AC0D4D98B8C",  // beyond 32 bits
        L"tavRoCertProp session=1 process=12345678901 started=01DD8AC0D4D98B8C",  // 11 digits
        L"tavrocertprop session=1 process=1234 started=01DD8AC0D4D98B8C",   // case of the name
        L"tavRoCertProp  session=1 process=1234 started=01DD8AC0D4D98B8C",  // extra space
    };
    for (const wchar_t* pszText : rgpszTexts)
    {
        // Labels each row with its length in units in any failure message.
        SCOPED_TRACE(testing::Message() << std::wstring(pszText).size() << " units");
        AgentInstance instance = {};
        // The length includes the terminating NUL, as a stored property holds it, so each
        // rejection comes from the text alone.
        EXPECT_FALSE(ParseOwnerMark(pszText, std::wstring(pszText).size() + 1, &instance));
    }
    // A NUL inside the text, or two at its end.
    const wchar_t szInner[] = L"tavRoCertProp session=1 process=1234\0started=01DD8AC0D4D98B8C";
    AgentInstance instance = {};
    // sizeof counts the whole array, so the length reaches past the inner NUL to the final one.
    EXPECT_FALSE(ParseOwnerMark(szInner, sizeof(szInner) / sizeof(wchar_t), &instance));
    const wchar_t szTwoNuls[] = L"tavRoCertProp session=1 process=1234 started=01DD8AC0D4D98B8C\0";
    // The array holds the explicit NUL plus its own terminator, and passing both must fail.
    EXPECT_FALSE(ParseOwnerMark(szTwoNuls, sizeof(szTwoNuls) / sizeof(wchar_t), &instance));
    // One less leaves a single trailing NUL, the accepted form.
    EXPECT_TRUE(ParseOwnerMark(szTwoNuls, sizeof(szTwoNuls) / sizeof(wchar_t) - 1, &instance));
    // A null text with zero length is rejected.
    EXPECT_FALSE(ParseOwnerMark(nullptr, 0, &instance));
}
