/*
 * Writes and reads the owner mark by hand, one piece at a time. FormatOwnerMark appends the labels
 * and numbers through Append, AppendDecimal and AppendHex64. ParseOwnerMark walks the same pieces
 * in the same order with Expect, ReadDecimal and ReadHex64, all sharing one index. The parse
 * writes its result only after the whole text has matched.
 */
#include "OwnerMark.h"

namespace
{
constexpr wchar_t kPrefix[] = L"tavRoCertProp session=";
constexpr wchar_t kProcess[] = L" process=";
constexpr wchar_t kStarted[] = L" started=";
constexpr size_t kTimeDigits = 16;
constexpr size_t kMaxDecimalDigits = 10;  // 4294967295
// Characters of a piece of text, without its NUL.
template <size_t N>
constexpr size_t TextChars(const wchar_t (&)[N])
{
    return N - 1;
}
// The prefix has 22 units and each label 9, so 22 + 10 + 9 + 10 + 9 + 16 + 1 = 77.
constexpr size_t kLongestMarkChars = TextChars(kPrefix) + kMaxDecimalDigits + TextChars(kProcess) + kMaxDecimalDigits +
                                     TextChars(kStarted) + kTimeDigits + 1;
static_assert(kOwnerMarkChars == kLongestMarkChars, "kOwnerMarkChars is the longest mark and its NUL");

// Appends pszText at *pcch; false when it and a final NUL do not fit.
bool Append(wchar_t* pszBuffer, size_t cchBuffer, size_t* pcch, const wchar_t* pszText)
{
    for (; *pszText != L'\0'; ++pszText)
    {
        // The character and the NUL after it need two free slots. With cchBuffer 5 and 4 units
        // used, this fails. The partial text is then emptied by FormatOwnerMark.
        if (*pcch + 1 >= cchBuffer)
            return false;
        pszBuffer[(*pcch)++] = *pszText;
    }
    pszBuffer[*pcch] = L'\0';
    return true;
}

bool AppendDecimal(wchar_t* pszBuffer, size_t cchBuffer, size_t* pcch, uint32_t dwValue)
{
    wchar_t szDigits[kMaxDecimalDigits + 1];
    size_t i = kMaxDecimalDigits;
    szDigits[i] = L'\0';
    do
    {
        // Digits are filled right to left from the end of szDigits. The do-while makes 0 come out
        // as "0". For 1234, the copy starts at szDigits + 6.
        szDigits[--i] = static_cast<wchar_t>(L'0' + dwValue % 10);
        dwValue /= 10;
    } while (dwValue != 0);
    return Append(pszBuffer, cchBuffer, pcch, szDigits + i);
}

bool AppendHex64(wchar_t* pszBuffer, size_t cchBuffer, size_t* pcch, uint64_t ullValue)
{
    const wchar_t kHex[] = L"0123456789ABCDEF";
    wchar_t szDigits[kTimeDigits + 1];
    for (size_t i = 0; i < kTimeDigits; ++i)
        szDigits[i] = kHex[(ullValue >> (4 * (kTimeDigits - 1 - i))) & 0xF];
    szDigits[kTimeDigits] = L'\0';
    return Append(pszBuffer, cchBuffer, pcch, szDigits);
}

// Reads the literal at *pi of the text; false when the text differs or ends first.
bool Expect(const wchar_t* pszText, size_t cchText, size_t* pi, const wchar_t* pszLiteral)
{
    for (; *pszLiteral != L'\0'; ++pszLiteral, ++*pi)
    {
        if (*pi >= cchText || pszText[*pi] != *pszLiteral)
            return false;
    }
    return true;
}

// One to ten decimal digits without a leading zero (except "0"), within 32 bits.
bool ReadDecimal(const wchar_t* pszText, size_t cchText, size_t* pi, uint32_t* pdwValue)
{
    const size_t iStart = *pi;
    uint64_t ullValue = 0;
    while (*pi < cchText && pszText[*pi] >= L'0' && pszText[*pi] <= L'9')
    {
        // An eleventh digit is refused before it is added, so the 64-bit sum cannot overflow.
        if (*pi - iStart == kMaxDecimalDigits)
            return false;
        ullValue = ullValue * 10 + static_cast<uint64_t>(pszText[*pi] - L'0');
        ++*pi;
    }
    const size_t cDigits = *pi - iStart;
    // "01" fails, so each value has one spelling, while "0" passes. "4294967296" has ten digits
    // but fails the 32-bit bound.
    if (cDigits == 0 || (cDigits > 1 && pszText[iStart] == L'0') || ullValue > 0xFFFFFFFFull)
        return false;
    *pdwValue = static_cast<uint32_t>(ullValue);
    return true;
}

bool ReadHex64(const wchar_t* pszText, size_t cchText, size_t* pi, uint64_t* pullValue)
{
    uint64_t ullValue = 0;
    // Exactly 16 digits are read, and lower-case hex fails, matching what AppendHex64 writes.
    for (size_t n = 0; n < kTimeDigits; ++n, ++*pi)
    {
        if (*pi >= cchText)
            return false;
        const wchar_t ch = pszText[*pi];
        uint64_t ullDigit;
        if (ch >= L'0' && ch <= L'9')
            ullDigit = static_cast<uint64_t>(ch - L'0');
        else if (ch >= L'A' && ch <= L'F')
            ullDigit = static_cast<uint64_t>(ch - L'A' + 10);
        else
            return false;
        ullValue = (ullValue << 4) | ullDigit;
    }
    *pullValue = ullValue;
    return true;
}
}

bool FormatOwnerMark(const AgentInstance& instance, wchar_t* pszBuffer, size_t cchBuffer)
{
    if (cchBuffer == 0)
        return false;
    size_t cch = 0;
    pszBuffer[0] = L'\0';
    // The && chain stops at the first piece that does not fit.
    const bool bFits = Append(pszBuffer, cchBuffer, &cch, kPrefix) &&
                       AppendDecimal(pszBuffer, cchBuffer, &cch, instance.dwSessionId) &&
                       Append(pszBuffer, cchBuffer, &cch, kProcess) &&
                       AppendDecimal(pszBuffer, cchBuffer, &cch, instance.dwProcessId) &&
                       Append(pszBuffer, cchBuffer, &cch, kStarted) &&
                       AppendHex64(pszBuffer, cchBuffer, &cch, instance.ullStartTime);
    if (!bFits)
        pszBuffer[0] = L'\0';
    return bFits;
}

bool ParseOwnerMark(const wchar_t* pszText, size_t cchText, AgentInstance* pInstance)
{
    if (pszText == nullptr)
        return false;
    // The caller's *pInstance is left untouched by any failed parse.
    AgentInstance instance = {};
    size_t i = 0;
    if (!Expect(pszText, cchText, &i, kPrefix) || !ReadDecimal(pszText, cchText, &i, &instance.dwSessionId) ||
        !Expect(pszText, cchText, &i, kProcess) || !ReadDecimal(pszText, cchText, &i, &instance.dwProcessId) ||
        !Expect(pszText, cchText, &i, kStarted) || !ReadHex64(pszText, cchText, &i, &instance.ullStartTime))
        return false;
    // Nothing may follow but the terminator.
    if (i < cchText && pszText[i] == L'\0')
        ++i;
    // cchText may count one trailing NUL. Any other leftover unit, such as a trailing space, fails
    // the parse.
    if (i != cchText)
        return false;
    *pInstance = instance;
    return true;
}
