/*
 * Implements the card-type rules with no shared state. CompareAtr checks a card's ATR against a
 * registered ATR and mask, and AtrMatches is that check without the index. CheckCardType takes
 * outcomes already mapped by ValueReadOf and applies the provider and minidriver text tests in a
 * fixed order. KeyProvBindingForLegacySpec picks the provider for an imported key.
 */
#include "CardTypeRules.h"

#include <cwchar>

const wchar_t kBaseSmartCardProvider[] = L"Microsoft Base Smart Card Crypto Provider";
const wchar_t kSmartCardKeyStorageProvider[] = L"Microsoft Smart Card Key Storage Provider";
const wchar_t kMinidriverFileName[] = L"tavRoMD.dll";

namespace
{
// The CryptoAPI values of AT_KEYEXCHANGE, AT_SIGNATURE and PROV_RSA_FULL, kept as numbers for the
// same reason as the result codes below.
constexpr uint32_t kAtKeyExchange = 1;
constexpr uint32_t kAtSignature = 2;
constexpr uint32_t kProvRsaFull = 1;
// The registry's result codes (winerror.h), here as numbers so that this file needs no Windows header.
constexpr long kErrorSuccess = 0;
constexpr long kErrorFileNotFound = 2;
constexpr long kErrorMoreData = 234;

wchar_t AsciiLower(wchar_t ch)
{
    // Only ASCII letters are folded; every other character compares as it is.
    return (ch >= L'A' && ch <= L'Z') ? static_cast<wchar_t>(ch - L'A' + L'a') : ch;
}
}

bool AtrMatches(const uint8_t* pbCardAtr, uint32_t cbCardAtr,
                const uint8_t* pbRegisteredAtr, const uint8_t* pbMask, uint32_t cbRegistered)
{
    uint32_t index = 0;
    return CompareAtr(pbCardAtr, cbCardAtr, pbRegisteredAtr, pbMask, cbRegistered, &index) == AtrResult::Match;
}

AtrResult CompareAtr(const uint8_t* pbCardAtr, uint32_t cbCardAtr, const uint8_t* pbRegisteredAtr,
                   const uint8_t* pbMask, uint32_t cbRegistered, uint32_t* pIndex)
{
    *pIndex = 0;
    // A registered length above kMaxAtrLength fails as Length even when the card's ATR is just as
    // long; *pIndex stays 0.
    if (cbCardAtr != cbRegistered || cbRegistered > kMaxAtrLength)
        return AtrResult::Length;
    for (uint32_t i = 0; i < cbRegistered; ++i)
    {
        // The registered byte is not masked: card 0x3B, mask 0xF0, registered 0x3B gives 0x30 !=
        // 0x3B, so MaskedBytes at that index.
        if ((pbCardAtr[i] & pbMask[i]) != pbRegisteredAtr[i])
        {
            *pIndex = i;
            return AtrResult::MaskedBytes;
        }
    }
    return AtrResult::Match;
}

bool IsBaseSmartCardProviderValue(const wchar_t* pszBuffer, size_t cchBuffer)
{
    // Counting the NUL makes the value end exactly after the name, so a longer text with the same
    // start fails at the NUL's position.
    const size_t cchName = sizeof(kBaseSmartCardProvider) / sizeof(wchar_t);  // with its NUL
    if (cchBuffer < cchName)
        return false;
    for (size_t i = 0; i < cchName; ++i)
    {
        if (pszBuffer[i] != kBaseSmartCardProvider[i])
            return false;
    }
    return true;
}

bool IsOwnMinidriverValue(const wchar_t* pszBuffer, size_t cchBuffer)
{
    size_t cch = 0;
    // Stops at the first NUL or the buffer's end, so an unterminated buffer is still read only
    // within cchBuffer.
    while (cch < cchBuffer && pszBuffer[cch] != L'\0')
        ++cch;
    const size_t cchName = sizeof(kMinidriverFileName) / sizeof(wchar_t) - 1;
    if (cch < cchName)
        return false;
    // Only the last cchName characters are compared: a full path ending in the file name matches,
    // in any ASCII letter case.
    const wchar_t* pszTail = pszBuffer + (cch - cchName);
    for (size_t i = 0; i < cchName; ++i)
    {
        if (AsciiLower(pszTail[i]) != AsciiLower(kMinidriverFileName[i]))
            return false;
    }
    return true;
}

ValueRead ValueReadOf(long lRegistryResult)
{
    switch (lRegistryResult)
    {
    case kErrorSuccess:
        return ValueRead::Ok;
    case kErrorFileNotFound:
        return ValueRead::Missing;
    case kErrorMoreData:
        return ValueRead::TooLong;
    default:
        return ValueRead::Failed;
    }
}

CardTypeResult CheckCardType(const CardTypeRead& read)
{
    // The first failing test is reported even when later values are also wrong.
    if (read.provider != ValueRead::Ok || !IsBaseSmartCardProviderValue(read.pszProvider, read.cchProvider))
        return CardTypeResult::Provider;
    if (read.minidriver != ValueRead::Ok || !IsOwnMinidriverValue(read.pszMinidriver, read.cchMinidriver))
        return CardTypeResult::Minidriver;
    if (read.atr != ValueRead::Ok)
        return CardTypeResult::Atr;
    if (read.mask != ValueRead::Ok)
        return CardTypeResult::Mask;
    return CardTypeResult::Accepted;
}

bool IsSmartCardProviderName(const wchar_t* pszProvName)
{
    if (pszProvName == nullptr)
        return false;
    return std::wcscmp(pszProvName, kBaseSmartCardProvider) == 0 ||
           std::wcscmp(pszProvName, kSmartCardKeyStorageProvider) == 0;
}

KeyProvBinding KeyProvBindingForLegacySpec(uint32_t dwLegacyKeySpec)
{
    if (dwLegacyKeySpec == kAtKeyExchange || dwLegacyKeySpec == kAtSignature)
        return KeyProvBinding{kBaseSmartCardProvider, kProvRsaFull, dwLegacyKeySpec};
    // Any other spec, 0 included, gives the key storage provider with type and spec 0.
    return KeyProvBinding{kSmartCardKeyStorageProvider, 0, 0};
}
