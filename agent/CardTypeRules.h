#pragma once
// The card-type rules, free of Windows headers so they build and run natively (unit tests, fuzzing):
// ATR matching against a registered ATR and mask, the tests on a card type's values and which of them
// fails, the smart-card provider names, and the key-provider binding of an imported key. The one home of
// these rules: the agent applies them, tavrodiag explains them in words (library tavro_card_rules).
#include <cstddef>
#include <cstdint>

constexpr size_t kMaxAtrLength = 36;
// "Crypto Provider" and "80000001" are read into zero-filled buffers of this many bytes.
constexpr size_t kCardTypeTextBytes = 520;

extern const wchar_t kBaseSmartCardProvider[];    // "Microsoft Base Smart Card Crypto Provider"
extern const wchar_t kSmartCardKeyStorageProvider[];  // "Microsoft Smart Card Key Storage Provider"
extern const wchar_t kMinidriverFileName[];       // "tavRoMD.dll"

// A card's ATR matches when it has exactly the registered length and, byte by byte, the card's ATR
// ANDed with the mask equals the registered ATR (taken as stored, not masked).
bool AtrMatches(const uint8_t* pbCardAtr, uint32_t cbCardAtr,
                const uint8_t* pbRegisteredAtr, const uint8_t* pbMask, uint32_t cbRegistered);

enum class AtrResult
{
    Match,
    Length,       // the lengths differ (or the registered length is beyond any ATR)
    MaskedBytes,  // a byte of the card's ATR, masked, differs from the registered byte
};

// The same rule as AtrMatches, saying which test failed; *pIndex gets the first byte that differs.
AtrResult CompareAtr(const uint8_t* pbCardAtr, uint32_t cbCardAtr, const uint8_t* pbRegisteredAtr,
                   const uint8_t* pbMask, uint32_t cbRegistered, uint32_t* pIndex);

// The tests on a card type of the smart-card database, in the order they are made; the first that
// fails skips the type.
enum class CardTypeResult
{
    Accepted,
    Provider,    // "Crypto Provider" missing, or not exactly the base smart-card provider
    Minidriver,  // "80000001" missing, or not ending in the minidriver's file name
    Atr,         // "ATR" missing or longer than an ATR can be
    Mask,        // "ATRMask" missing or longer than the ATR
};

// How reading one value of a card type went, with the buffer sizes above.
enum class ValueRead
{
    Ok,
    Missing,
    TooLong,  // larger than its buffer
    Failed,   // another error
};

// The registry's result of reading a value (RegQueryValueEx) as the rules see it.
ValueRead ValueReadOf(long lRegistryResult);

// What was read of one card type: how each value's read went, and the two texts in the buffers they
// were read into. The ATR is read with room for kMaxAtrLength bytes, the mask with room for as many
// bytes as the ATR has (so a longer mask does not fit).
struct CardTypeRead
{
    ValueRead provider = ValueRead::Missing;
    const wchar_t* pszProvider = nullptr;  // its buffer, of cchProvider units
    size_t cchProvider = 0;
    ValueRead minidriver = ValueRead::Missing;
    const wchar_t* pszMinidriver = nullptr;
    size_t cchMinidriver = 0;
    ValueRead atr = ValueRead::Missing;
    ValueRead mask = ValueRead::Missing;
};

// The tests in their order; the first that fails is the result, Accepted when none does.
CardTypeResult CheckCardType(const CardTypeRead& read);

// The "Crypto Provider" value of a card type, read into a buffer of cchBuffer units: the base smart-card
// provider's name and its terminating NUL, exactly and case-sensitively.
bool IsBaseSmartCardProviderValue(const wchar_t* pszBuffer, size_t cchBuffer);

// The "80000001" value of a card type: the text up to its first NUL (or the buffer's end) ends with the
// minidriver's file name, ASCII letters compared without case; anything may come before it.
bool IsOwnMinidriverValue(const wchar_t* pszBuffer, size_t cchBuffer);

// True for either of the two smart-card provider names, compared whole and case-sensitively.
bool IsSmartCardProviderName(const wchar_t* pszProvName);

struct KeyProvBinding
{
    const wchar_t* pszProvName;
    uint32_t dwProvType;
    uint32_t dwKeySpec;
};

// Keys that CryptoAPI reaches through a key spec (AT_KEYEXCHANGE, AT_SIGNATURE) are bound to the base
// smart-card provider with that spec; every other key to the smart-card key storage provider.
KeyProvBinding KeyProvBindingForLegacySpec(uint32_t dwLegacyKeySpec);
