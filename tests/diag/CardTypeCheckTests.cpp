// The diagnosis's copy of the agent's card-type and ATR tests: which test fails, and the words for it.
#include <gtest/gtest.h>

#include "CardTypeCheck.h"
#include "StatusWords.h"
#include "TestLib.h"

namespace
{
// Eight bytes that serve both as the registered ATR and as the card's ATR in the tests below; the
// byte values are taken as given.
const std::vector<uint8_t> kAtr = {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65};
// One 0xFF for each ATR byte, so every bit of the ATR is compared.
const std::vector<uint8_t> kFullMask(kAtr.size(), 0xFF);

// A card type that passes every test: all four values read Ok, the provider equals
// kBaseSmartCardProvider, the minidriver is "tavRoMD.dll", and the ATR is kAtr with a full mask.
// Each table row changes one thing in a fresh copy of it.
CardTypeValues Registered()
{
    CardTypeValues values;
    values.name = L"tavRo Card";
    values.provider = ValueRead::Ok;
    values.providerText = kBaseSmartCardProvider;
    values.minidriver = ValueRead::Ok;
    values.minidriverText = L"tavRoMD.dll";
    values.atr = ValueRead::Ok;
    values.atrBytes = kAtr;
    values.mask = ValueRead::Ok;
    values.maskBytes = kFullMask;
    return values;
}

// Pairs the raw values with their verdict, which is the form RecogniseCard takes.
CardType TypeOf(const CardTypeValues& values)
{
    return CardType{values, EvaluateCardType(values)};
}

// gtest messages are narrow streams, so reasons are converted to UTF-8 before they are printed on
// a failure.
std::string Narrow(const std::wstring& text)
{
    return WideToUtf8(text);
}

// One table row. name becomes the gtest parameter name, so it may hold only letters, digits and
// underscores. change edits a Registered() copy, failed is the first test expected to fail, and
// bOwnMinidriver is the expected flag of the same name.
struct CardTypeCase
{
    const char* name;
    // Capture-less lambdas in the table convert to this plain function pointer.
    void (*change)(CardTypeValues&);
    CardTypeResult failed;
    bool bOwnMinidriver;
    // An empty piece is found in any reason, because find of an empty string returns 0; Accepted
    // rows therefore rely on the last check, which requires an empty reason.
    const wchar_t* pszReason;  // a piece of the reason
};

// The minidriver rows show that letter case is ignored and that any prefix before the full file
// name, whether a path or one more letter, is accepted, while a value that lacks the file name's
// first letter fails.
const CardTypeCase kCardTypeCases[] = {
    {"Registered", [](CardTypeValues&) {}, CardTypeResult::Accepted, true, L""},
    {"ProviderMissing", [](CardTypeValues& v) { v.provider = ValueRead::Missing; }, CardTypeResult::Provider, true,
     L"no \"Crypto Provider\" value"},
    {"ProviderCase", [](CardTypeValues& v) { v.providerText = L"Microsoft Base Smart Card Crypto provider"; },
     CardTypeResult::Provider, true, L"letter case differs"},
    {"ProviderExtra", [](CardTypeValues& v) { v.providerText += L" 2"; }, CardTypeResult::Provider, true,
     L"more after the name"},
    {"ProviderTooLong", [](CardTypeValues& v) { v.provider = ValueRead::TooLong; }, CardTypeResult::Provider, true,
     L"too long"},
    // The minidriver test comes second: a bad provider is reported even when the minidriver is also wrong.
    {"ProviderBeforeMinidriver",
     [](CardTypeValues& v) {
         v.providerText = L"Other";
         // Both values are wrong: the reason must quote the provider text "Other", and
         // bOwnMinidriver false shows the minidriver is still judged after the provider has
         // failed.
         v.minidriverText = L"other.dll";
     },
     CardTypeResult::Provider, false, L"\"Other\""},
    {"MinidriverCapitals", [](CardTypeValues& v) { v.minidriverText = L"TAVROMD.DLL"; }, CardTypeResult::Accepted, true,
     L""},
    {"MinidriverPath", [](CardTypeValues& v) { v.minidriverText = L"C:\\Windows\\System32\\tavRoMD.dll"; },
     CardTypeResult::Accepted, true, L""},
    {"MinidriverOneLetterMore", [](CardTypeValues& v) { v.minidriverText = L"xtavRoMD.dll"; }, CardTypeResult::Accepted,
     true, L""},
    {"MinidriverShort", [](CardTypeValues& v) { v.minidriverText = L"avRoMD.dll"; }, CardTypeResult::Minidriver, false,
     L"does not end in tavRoMD.dll"},
    {"MinidriverMissing", [](CardTypeValues& v) { v.minidriver = ValueRead::Missing; }, CardTypeResult::Minidriver,
     false, L"no \"80000001\" value"},
    {"Atr37Bytes",
     [](CardTypeValues& v) {
         // A value too long to read keeps no bytes; only its size is carried in cbValueAtr, and
         // the reason must state both sizes, "37 bytes, more than 36 bytes".
         v.atr = ValueRead::TooLong;
         v.atrBytes.clear();
         v.cbValueAtr = 37;
     },
     CardTypeResult::Atr, true, L"37 bytes, more than 36 bytes"},
    {"AtrMissing", [](CardTypeValues& v) { v.atr = ValueRead::Missing; }, CardTypeResult::Atr, true, L"no \"ATR\""},
    {"MaskLongerThanAtr",
     [](CardTypeValues& v) {
         // A 9-byte mask against the 8-byte ATR is read as TooLong, and the reason compares it
         // with the ATR's length.
         v.mask = ValueRead::TooLong;
         v.maskBytes.clear();
         v.cbValueMask = 9;
     },
     CardTypeResult::Mask, true, L"9 bytes, more than the ATR's 8 bytes"},
    {"MaskMissing", [](CardTypeValues& v) { v.mask = ValueRead::Missing; }, CardTypeResult::Mask, true,
     L"no \"ATRMask\""},
};

// An empty fixture whose only job is to carry CardTypeCase rows into TEST_P and
// INSTANTIATE_TEST_SUITE_P.
class CardTypeTests : public testing::TestWithParam<CardTypeCase>
{
};
}  // namespace

TEST_P(CardTypeTests, NamesTheFirstTestThatFails)
{
    const CardTypeCase& c = GetParam();
    CardTypeValues values = Registered();
    // Each row edits its own fresh copy, so the rows never affect each other.
    c.change(values);
    const CardTypeVerdict verdict = EvaluateCardType(values);
    EXPECT_EQ(verdict.failed, c.failed);
    EXPECT_EQ(verdict.bOwnMinidriver, c.bOwnMinidriver);
    EXPECT_NE(verdict.reason.find(c.pszReason), std::wstring::npos) << Narrow(verdict.reason);
    // An empty reason must go with Accepted, and a nonempty reason with any failure.
    EXPECT_EQ(verdict.reason.empty(), c.failed == CardTypeResult::Accepted) << Narrow(verdict.reason);
}

// Each instance is named after its row, for example
// Table/CardTypeTests.NamesTheFirstTestThatFails/ProviderCase.
INSTANTIATE_TEST_SUITE_P(Table, CardTypeTests, testing::ValuesIn(kCardTypeCases),
                         [](const testing::TestParamInfo<CardTypeCase>& info) { return std::string(info.param.name); });

TEST(AtrMatch, LengthAndMaskedBytesDecide)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> typeAtr, mask, card;
        AtrResult result;
        size_t index;
    };
    // The card matches when each card byte ANDed with the mask equals the registered byte, and the
    // registered byte itself is not masked. Card 0x8F & 0xF0 = 0x80 equals the registered 0x80 and
    // matches. A registered 0x0F under 0xF0 can never match, since 0x0F & 0xF0 = 0x00. index is
    // the first byte that fails.
    const Case cases[] = {
        {"equal", kAtr, kFullMask, kAtr, AtrResult::Match, 0},
        {"one byte more", kAtr, kFullMask, {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65, 0x00}, AtrResult::Length,
         0},
        {"differs under the mask", kAtr, kFullMask, {0x3B, 0x8F, 0x80, 0x02, 0x80, 0x31, 0x80, 0x65},
         AtrResult::MaskedBytes, 3},
        {"differs where the mask is 0", kAtr, {0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF},
         {0x3B, 0x8F, 0x80, 0x00, 0x80, 0x31, 0x80, 0x65}, AtrResult::MaskedBytes, 3},
        {"registered 1 bits under mask 0 bits never match", {0x3B, 0x0F}, {0xFF, 0xF0}, {0x3B, 0x0F},
         AtrResult::MaskedBytes, 1},
        {"masked half byte", {0x3B, 0x80}, {0xFF, 0xF0}, {0x3B, 0x8F}, AtrResult::Match, 0},
        {"empty ATR and mask match an empty ATR", {}, {}, {}, AtrResult::Match, 0},
    };
    for (const Case& c : cases)
    {
        CardTypeValues values = Registered();
        values.atrBytes = c.typeAtr;
        values.maskBytes = c.mask;
        const CardTypeVerdict type = EvaluateCardType(values);
        // An empty ATR with an empty mask still counts as having both, which the last case needs.
        ASSERT_TRUE(type.bHasAtrAndMask) << c.name;
        const AtrVerdict verdict = MatchAtr(type, c.card.data(), c.card.size());
        EXPECT_EQ(verdict.result, c.result) << c.name;
        // index is only meaningful when the verdict is MaskedBytes.
        if (c.result == AtrResult::MaskedBytes)
        {
            EXPECT_EQ(verdict.index, c.index) << c.name;
        }
    }
}

TEST(AtrMatch, AShortMaskShortensTheRegisteredAtr)
{
    // An ATR of 19 bytes beside a mask of 17: the agent compares 17 bytes, so only 17-byte ATRs match.
    CardTypeValues values = Registered();
    // 19 ATR bytes beside 17 mask bytes still evaluate as Accepted.
    values.atrBytes.assign(19, 0x3B);
    values.maskBytes.assign(17, 0xFF);
    const CardTypeVerdict type = EvaluateCardType(values);
    ASSERT_EQ(type.failed, CardTypeResult::Accepted);
    const std::vector<uint8_t> card17(17, 0x3B);
    const std::vector<uint8_t> card19(19, 0x3B);
    EXPECT_EQ(MatchAtr(type, card17.data(), card17.size()).result, AtrResult::Match);
    // A card equal to the whole registered ATR fails on length, because only the first 17 bytes
    // count as the registered ATR.
    EXPECT_EQ(MatchAtr(type, card19.data(), card19.size()).result, AtrResult::Length);
}

TEST(RecogniseCard, TakesTheFirstUsableTypeAndOtherwiseSaysWhyForEachOfOurs)
{
    // The trailing space makes the provider test fail, so this type is skipped although its ATR
    // matches.
    CardTypeValues skipped = Registered();
    skipped.name = L"Skipped";
    skipped.providerText = L"Microsoft Base Smart Card Crypto Provider ";
    CardTypeValues other = Registered();
    other.name = L"Other";
    other.minidriverText = L"other.dll";
    // Longer has one byte more in both ATR and mask, 9 bytes against the card's 8.
    CardTypeValues longer = Registered();
    longer.name = L"Longer";
    longer.atrBytes.push_back(0x00);
    longer.maskBytes.push_back(0xFF);
    CardTypeValues first = Registered();
    first.name = L"First";
    CardTypeValues second = Registered();
    second.name = L"Second";

    const std::vector<CardType> types = {TypeOf(skipped), TypeOf(other), TypeOf(longer), TypeOf(first),
                                         TypeOf(second)};
    CardRecognition recognition = RecogniseCard(types, kAtr.data(), kAtr.size());
    // Index 3 is First; Second matches as well, but the first usable type wins, and no reasons are
    // kept once a type matches.
    EXPECT_EQ(recognition.iMatch, 3);
    EXPECT_TRUE(recognition.reasons.empty());

    const std::vector<CardType> unusable = {TypeOf(skipped), TypeOf(other), TypeOf(longer)};
    // With no usable type, iMatch is -1 and there is one reason for each type, in list order.
    recognition = RecogniseCard(unusable, kAtr.data(), kAtr.size());
    EXPECT_EQ(recognition.iMatch, -1);
    ASSERT_EQ(recognition.reasons.size(), 3u);
    EXPECT_NE(recognition.reasons[0].find(L"\"Skipped\" is skipped by the agent"), std::wstring::npos);
    // Only the provider was wrong, so the reason also says the ATR would have matched.
    EXPECT_NE(recognition.reasons[0].find(L"its ATR would match this card"), std::wstring::npos);
    EXPECT_NE(recognition.reasons[1].find(L"\"Other\" of other software (minidriver \"other.dll\")"),
              std::wstring::npos);
    EXPECT_NE(recognition.reasons[2].find(L"\"Longer\": the card's ATR has 8 bytes, the card type's 9 bytes"),
              std::wstring::npos);

    recognition = RecogniseCard({TypeOf(other)}, kAtr.data(), kAtr.size());
    ASSERT_FALSE(recognition.reasons.empty());
    // When no type names the minidriver, the first reason is this fixed sentence.
    EXPECT_EQ(recognition.reasons[0], L"no card type in the smart-card database names tavRoMD.dll");
}

TEST(Words, ReaderStatesAndStatusCodes)
{
    EXPECT_EQ(ReaderStateWords(0x0010), L"empty");
    EXPECT_EQ(ReaderStateWords(0x00020020), L"present");  // the event count is not a state
    EXPECT_EQ(ReaderStateWords(0x0220), L"present, mute");
    EXPECT_EQ(ReaderStateWords(0x01A0), L"present, in use, exclusive");
    EXPECT_EQ(ReaderStateWords(0x0008), L"unavailable");
    EXPECT_EQ(StatusWords(0x8010001D), L"0x8010001D (the smart-card service is not running)");
    // A code without known words is given in hex alone, as eight uppercase digits.
    EXPECT_EQ(StatusWords(0x12345678), L"0x12345678");
    EXPECT_EQ(HexBytes(kAtr), L"3B 8F 80 01 80 31 80 65");
    // A null pointer with length 0 gives "(none)" rather than an empty string.
    EXPECT_EQ(HexBytes(nullptr, 0), L"(none)");
}
