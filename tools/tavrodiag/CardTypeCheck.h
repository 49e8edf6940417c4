#pragma once
// The agent's card-type rules (CardTypeRules.h, their one home) in words: which test a card type of the
// smart-card database fails and why, and why a card's ATR does not match; and reader states and status
// codes in words. No Windows headers: the logic is unit-tested on its own.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "CardTypeRules.h"
#include "StatusWords.h"

struct CardTypeValues
{
    std::wstring name;  // the subkey: the card type's name

    ValueRead provider = ValueRead::Missing;  // "Crypto Provider"
    std::wstring providerText;                // up to the first NUL
    ValueRead minidriver = ValueRead::Missing;  // "80000001"
    std::wstring minidriverText;
    ValueRead atr = ValueRead::Missing;  // "ATR", read with room for kMaxAtrLength
    std::vector<uint8_t> atrBytes;
    ValueRead mask = ValueRead::Missing;  // "ATRMask", read with room for as many bytes as the ATR has
    std::vector<uint8_t> maskBytes;
    size_t cbValueAtr = 0;   // the values' true sizes, for the words of a TooLong
    size_t cbValueMask = 0;
};

struct CardTypeVerdict
{
    CardTypeResult failed = CardTypeResult::Accepted;  // the rules' verdict: the first test that failed
    std::wstring reason;           // in words, when a test failed
    bool bOwnMinidriver = false;   // "80000001" names tavRoMD.dll, whatever else failed
    bool bHasAtrAndMask = false;   // both byte values were read
    std::vector<uint8_t> atr;      // as the agent holds them: as many bytes as the mask has
    std::vector<uint8_t> mask;
    bool bNeverMatches = false;    // the ATR has 1 bits where the mask has 0 bits
};

// The rules applied to the values as read (CheckCardType), and the verdict in words.
CardTypeVerdict EvaluateCardType(const CardTypeValues& values);

struct CardType
{
    CardTypeValues values;
    CardTypeVerdict verdict;
    uint64_t ullWritten = 0;  // when its registry key was last written (FILETIME, UTC); 0 when unknown
};

struct AtrVerdict
{
    AtrResult result = AtrResult::Match;  // the rules' verdict (CompareAtr)
    size_t index = 0;  // MaskedBytes: the first byte that differs
    std::wstring reason;
};

// Needs a verdict with bHasAtrAndMask.
AtrVerdict MatchAtr(const CardTypeVerdict& cardType, const uint8_t* pbAtr, size_t cbAtr);

struct CardRecognition
{
    int iMatch = -1;                    // the card type the agent recognises the card by, or -1
    std::vector<std::wstring> reasons;  // no match: why not, for each card type that names tavRoMD.dll,
                                        // and which card types of other software match
};

// The agent takes the first card type, in database order, that passes its tests and matches the ATR.
CardRecognition RecogniseCard(const std::vector<CardType>& types, const uint8_t* pbAtr, size_t cbAtr);

// HexBytes (StatusWords.h) of a value as read.
inline std::wstring HexBytes(const std::vector<uint8_t>& bytes)
{
    return HexBytes(bytes.data(), bytes.size());
}
