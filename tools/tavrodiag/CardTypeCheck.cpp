/*
 * Turns the values read for one card type into a verdict, and explains why a card is not
 * recognised. EvaluateCardType rebuilds the values into the buffer form that CheckCardType takes,
 * keeps the ATR cut to the mask's length, and words the test that failed. MatchAtr compares a
 * card's ATR with a type through CompareAtr and words any difference. RecogniseCard uses both: the
 * first accepted type whose ATR matches wins, and otherwise it gathers a reason for each type that
 * bears on the card.
 */
#include "CardTypeCheck.h"

#include <cwchar>

namespace
{
// Only A to Z are folded, so a letter such as "É" and its lower case stay unequal.
wchar_t AsciiLower(wchar_t ch)
{
    return ch >= L'A' && ch <= L'Z' ? static_cast<wchar_t>(ch - L'A' + L'a') : ch;
}

bool EqualsAsciiNoCase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
    {
        if (AsciiLower(a[i]) != AsciiLower(b[i]))
            return false;
    }
    return true;
}

std::wstring Quoted(const std::wstring& text)
{
    return L"\"" + text + L"\"";
}

std::wstring Number(size_t n)
{
    return std::to_wstring(n);
}

std::wstring Bytes(size_t n)
{
    // Bytes(1) gives "1 byte"; Bytes(0) and Bytes(2) give "0 bytes" and "2 bytes".
    return Number(n) + (n == 1 ? L" byte" : L" bytes");
}

std::wstring Hex2(uint8_t b)
{
    // Three characters hold two hex digits and the NUL; for example, 0x3B gives "3B".
    wchar_t sz[3];
    swprintf(sz, 3, L"%02X", b);
    return sz;
}

// Why a value failed to be read, or an empty string when it was read.
std::wstring ReadFailure(ValueRead read, const wchar_t* pszValue)
{
    switch (read)
    {
    case ValueRead::Ok:
        return std::wstring();
    case ValueRead::Missing:
        return std::wstring(L"it has no \"") + pszValue + L"\" value";
    case ValueRead::TooLong:
        return std::wstring(L"its \"") + pszValue + L"\" value is too long";
    case ValueRead::Failed:
        break;
    }
    return std::wstring(L"its \"") + pszValue + L"\" value cannot be read";
}

// The text is what the agent's buffer held up to its first NUL: the NUL after it stands for the rest.
bool IsOwnMinidriver(const std::wstring& text)
{
    // The count includes the NUL: "abc.dll" is passed as 8 characters.
    return IsOwnMinidriverValue(text.c_str(), text.size() + 1);
}

// The words for the tests that failed, made only for the test the rules name.
std::wstring ProviderFailure(const CardTypeValues& values)
{
    std::wstring failure = ReadFailure(values.provider, L"Crypto Provider");
    if (!failure.empty())
        return failure;
    failure = L"its \"Crypto Provider\" is " + Quoted(values.providerText) + L", not exactly " +
              Quoted(kBaseSmartCardProvider);
    // Two near misses get a note: the same name in another letter case, or the exact name followed
    // by more text, such as a trailing space.
    if (EqualsAsciiNoCase(values.providerText, kBaseSmartCardProvider))
        failure += L" (the letter case differs)";
    else if (values.providerText.compare(0, wcslen(kBaseSmartCardProvider), kBaseSmartCardProvider) == 0)
        failure += L" (it has more after the name)";
    return failure;
}

std::wstring MinidriverFailure(const CardTypeValues& values)
{
    std::wstring failure = ReadFailure(values.minidriver, L"80000001");
    if (!failure.empty())
        return failure;
    return L"its minidriver (\"80000001\") is " + Quoted(values.minidriverText) + L", which does not end in " +
           kMinidriverFileName;
}

std::wstring AtrFailure(const CardTypeValues& values)
{
    if (values.atr == ValueRead::TooLong)
        return L"its \"ATR\" value has " + Bytes(values.cbValueAtr) + L", more than " + Bytes(kMaxAtrLength);
    return ReadFailure(values.atr, L"ATR");
}

std::wstring MaskFailure(const CardTypeValues& values)
{
    if (values.mask == ValueRead::TooLong)
        return L"its \"ATRMask\" value has " + Bytes(values.cbValueMask) + L", more than the ATR's " +
               Bytes(values.atrBytes.size());
    return ReadFailure(values.mask, L"ATRMask");
}
}  // namespace

CardTypeVerdict EvaluateCardType(const CardTypeValues& values)
{
    CardTypeVerdict verdict;
    verdict.bOwnMinidriver = values.minidriver == ValueRead::Ok && IsOwnMinidriver(values.minidriverText);
    // The texts as the agent's buffers hold them: up to the first NUL, then NULs.
    CardTypeRead read;
    read.provider = values.provider;
    read.pszProvider = values.providerText.c_str();
    read.cchProvider = values.providerText.size() + 1;
    read.minidriver = values.minidriver;
    read.pszMinidriver = values.minidriverText.c_str();
    read.cchMinidriver = values.minidriverText.size() + 1;
    // The reads give TooLong where the agent's buffers are too small; the sizes are checked again, for
    // values that were handed in rather than read.
    read.atr = values.atr == ValueRead::Ok && values.atrBytes.size() > kMaxAtrLength ? ValueRead::TooLong : values.atr;
    // When the ATR is not usable, the mask counts as missing whatever its own read gave. A mask
    // longer than the ATR counts as too long.
    read.mask = read.atr != ValueRead::Ok ? ValueRead::Missing
                : values.mask == ValueRead::Ok && values.maskBytes.size() > values.atrBytes.size() ? ValueRead::TooLong
                                                                                                   : values.mask;
    const bool bMaskOk = read.atr == ValueRead::Ok && read.mask == ValueRead::Ok;
    // These bytes are kept even when CheckCardType later rejects the type, so RecogniseCard can
    // still test a rejected type's ATR against the card.
    if (bMaskOk)
    {
        // The agent compares as many bytes as the mask has; the ATR beyond them is never looked at.
        verdict.bHasAtrAndMask = true;
        verdict.mask = values.maskBytes;
        // Example: an ATR of 3B 8F 80 01 with a mask of FF FF keeps the ATR 3B 8F.
        verdict.atr.assign(values.atrBytes.begin(), values.atrBytes.begin() + values.maskBytes.size());
        for (size_t i = 0; i < verdict.atr.size(); i++)
        {
            // An ATR byte 3B under mask F0 leaves 0B outside the mask, so no card can ever match
            // this type.
            if ((verdict.atr[i] & ~verdict.mask[i]) != 0)
                verdict.bNeverMatches = true;
        }
    }

    // Only the failed test's wording is built, and it uses the values as read rather than the
    // rebuilt buffers.
    verdict.failed = CheckCardType(read);
    switch (verdict.failed)
    {
    case CardTypeResult::Accepted:
        break;
    case CardTypeResult::Provider:
        verdict.reason = ProviderFailure(values);
        break;
    case CardTypeResult::Minidriver:
        verdict.reason = MinidriverFailure(values);
        break;
    case CardTypeResult::Atr:
        verdict.reason = AtrFailure(values);
        break;
    case CardTypeResult::Mask:
        verdict.reason = MaskFailure(values);
        break;
    }
    return verdict;
}

AtrVerdict MatchAtr(const CardTypeVerdict& cardType, const uint8_t* pbAtr, size_t cbAtr)
{
    AtrVerdict verdict;
    uint32_t index = 0;
    // Any length beyond an ATR's longest is as good as another for the rules, and fits their type.
    const uint32_t cbCard = static_cast<uint32_t>(cbAtr > kMaxAtrLength ? kMaxAtrLength + 1 : cbAtr);
    verdict.result = CompareAtr(pbAtr, cbCard, cardType.atr.data(), cardType.mask.data(),
                                static_cast<uint32_t>(cardType.atr.size()), &index);
    switch (verdict.result)
    {
    case AtrResult::Match:
        return verdict;
    case AtrResult::Length:
        verdict.reason = L"the card's ATR has " + Bytes(cbAtr) + L", the card type's " + Bytes(cardType.atr.size());
        return verdict;
    case AtrResult::MaskedBytes:
    {
        const size_t i = index;
        // Example: card byte 3B, mask F0 and type byte 3A at index 1 give "byte 1 differs: the
        // card's 3B under the mask F0 is 30, the card type's is 3A". Because 3A has bits 0A
        // outside the mask, the never-match note follows.
        const uint8_t bMasked = static_cast<uint8_t>(pbAtr[i] & cardType.mask[i]);
        verdict.index = i;
        verdict.reason = L"byte " + Number(i) + L" differs: the card's " + Hex2(pbAtr[i]) + L" under the mask " +
                         Hex2(cardType.mask[i]) + L" is " + Hex2(bMasked) + L", the card type's is " +
                         Hex2(cardType.atr[i]);
        if ((cardType.atr[i] & ~cardType.mask[i]) != 0)
            verdict.reason += L" (the card type's ATR has bits that its mask clears: it can never match)";
        return verdict;
    }
    }
    return verdict;
}

CardRecognition RecogniseCard(const std::vector<CardType>& types, const uint8_t* pbAtr, size_t cbAtr)
{
    CardRecognition recognition;
    // Types are tried in vector order. The first accepted type whose ATR matches is returned with
    // no reasons, and the second pass runs only when none matched.
    for (size_t i = 0; i < types.size(); i++)
    {
        const CardTypeVerdict& verdict = types[i].verdict;
        if (verdict.failed == CardTypeResult::Accepted && MatchAtr(verdict, pbAtr, cbAtr).result == AtrResult::Match)
        {
            recognition.iMatch = static_cast<int>(i);
            recognition.reasons.clear();
            return recognition;
        }
    }
    bool bAnyOwn = false;
    for (const CardType& type : types)
    {
        const CardTypeVerdict& verdict = type.verdict;
        const bool bAtrMatches =
            verdict.bHasAtrAndMask && MatchAtr(verdict, pbAtr, cbAtr).result == AtrResult::Match;
        // Types of other software get a reason only when their ATR and mask match this card;
        // otherwise they are passed over silently.
        if (!verdict.bOwnMinidriver)
        {
            if (bAtrMatches)
                recognition.reasons.push_back(L"it is registered as card type " + Quoted(type.values.name) +
                                              L" of other software (minidriver " +
                                              Quoted(type.values.minidriverText) + L")");
            continue;
        }
        bAnyOwn = true;
        if (verdict.failed != CardTypeResult::Accepted)
        {
            recognition.reasons.push_back(L"card type " + Quoted(type.values.name) + L" is skipped by the agent: " +
                                          verdict.reason +
                                          (bAtrMatches ? L"; its ATR would match this card" : L""));
            continue;
        }
        // This type was accepted but did not match in the first pass, so MatchAtr's reason says
        // where the ATR differs.
        recognition.reasons.push_back(L"card type " + Quoted(type.values.name) + L": " +
                                      MatchAtr(verdict, pbAtr, cbAtr).reason);
    }
    // The note goes first, ahead of any reasons about other software's card types.
    if (!bAnyOwn)
        recognition.reasons.insert(recognition.reasons.begin(),
                                   std::wstring(L"no card type in the smart-card database names ") +
                                       kMinidriverFileName);
    return recognition;
}

