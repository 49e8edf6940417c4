/*
 * Turns state words, status codes and bytes into text by a linear search of two fixed tables.
 * State bits are tested one by one and their words joined; a status code must match a whole entry.
 */
#include "StatusWords.h"

#include <cwchar>

namespace
{
struct CodeWords
{
    uint32_t dwCode;
    const wchar_t* pszWords;
};

// The table's order, not the bits' numeric order, sets the order of the words: 0x0180 reads "in
// use, exclusive".
const CodeWords kReaderStateWords[] = {
    {kReaderStateIgnore, L"ignored"},
    {kReaderStateUnknown, L"unknown"},
    {kReaderStateUnavailable, L"unavailable"},
    {kReaderStateEmpty, L"empty"},
    {kReaderStatePresent, L"present"},
    {kReaderStateMute, L"mute"},
    {kReaderStateUnpowered, L"unpowered"},
    {kReaderStateInUse, L"in use"},
    {kReaderStateExclusive, L"exclusive"},
};

// Several codes share the same words ("not enough memory", "invalid handle"), but each number
// appears only once, so the first match is the only one.
const CodeWords kStatusWords[] = {
    // PC/SC (SCARD_E_*, SCARD_W_*)
    {0x80100001, L"internal error of the smart-card service"},
    {0x80100002, L"cancelled"},
    {0x80100003, L"invalid handle"},
    {0x80100006, L"not enough memory"},
    {0x80100009, L"unknown reader"},
    {0x8010000A, L"timed out"},
    {0x8010000B, L"the card is in use by another application"},
    {0x8010000C, L"no card in the reader"},
    {0x8010000F, L"the card does not speak the protocol asked for"},
    {0x80100017, L"the reader is unavailable"},
    {0x8010001D, L"the smart-card service is not running"},
    {0x8010001E, L"the smart-card service has stopped"},
    {0x8010002E, L"no reader is connected"},
    {0x80100066, L"the card does not answer (mute)"},
    {0x80100067, L"the card is unpowered"},
    {0x80100068, L"the card was reset"},
    {0x80100069, L"the card was removed"},
    // CNG (NTE_*)
    {0x80090009, L"bad flags"},
    {0x8009000E, L"not enough memory"},
    {0x80090011, L"not found"},
    {0x80090013, L"no such key storage provider"},
    {0x80090016, L"no such key on the card"},
    {0x80090026, L"invalid handle"},
    {0x80090027, L"invalid parameter"},
    {0x80090028, L"buffer too small"},
    {0x80090029, L"not supported"},
    {0x8009002A, L"no more items"},
    // The store's decoding of a certificate (CRYPT_E_ASN1_*)
    {0x80093100, L"not a DER certificate: the encoding is corrupt"},
    {0x80093102, L"not a DER certificate: the data ends too early"},
    {0x8009310B, L"not a DER certificate: bad tag"},
    // Win32
    {6, L"invalid handle"},  // ERROR_INVALID_HANDLE
};
}  // namespace

std::wstring ReaderStateWords(uint32_t dwState)
{
    std::wstring text;
    for (const CodeWords& word : kReaderStateWords)
    {
        // The event count in the high 16 bits never matches, since every code in this table lies
        // in the low 16 bits.
        if ((dwState & word.dwCode) == 0)
            continue;
        if (!text.empty())
            text += L", ";
        text += word.pszWords;
    }
    return text.empty() ? std::wstring(L"no state reported") : text;
}

std::wstring StatusWords(uint32_t dwStatus)
{
    wchar_t szNumber[16];
    // "0x", eight hex digits and the terminator take 11 of the 16 characters; a code of 6 prints
    // as 0x00000006.
    swprintf(szNumber, sizeof(szNumber) / sizeof(szNumber[0]), L"0x%08X", static_cast<unsigned int>(dwStatus));
    for (const CodeWords& known : kStatusWords)
    {
        if (known.dwCode == dwStatus)
            return std::wstring(szNumber) + L" (" + known.pszWords + L")";
    }
    return szNumber;
}

std::wstring HexBytes(const uint8_t* pb, size_t cb)
{
    // An empty input gives "(none)" rather than an empty string, and pb is not read when cb is
    // zero.
    if (cb == 0)
        return L"(none)";
    std::wstring text;
    for (size_t i = 0; i < cb; i++)
    {
        wchar_t szByte[4];
        // Each piece is at most a space, two hex digits and the terminator, so four characters
        // suffice; the bytes 3B 8F give "3B 8F".
        swprintf(szByte, sizeof(szByte) / sizeof(szByte[0]), i == 0 ? L"%02X" : L" %02X", pb[i]);
        text += szByte;
    }
    return text;
}
