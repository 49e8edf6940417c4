/*
 * Builds the provider's key names from fixed pieces. Each public formatter lists its parts and
 * hands them to Format, which appends them in order through Append. If any part does not fit,
 * Format empties the buffer, so a caller gets either the whole name or an empty string.
 */
#include "KeyPath.h"

#include <cwchar>

namespace
{
// Appends pszText at *pcchUsed; false when it (and a final NUL) would not fit.
bool Append(wchar_t* pszBuffer, size_t cchBuffer, size_t* pcchUsed, const wchar_t* pszText)
{
    const size_t cchText = std::wcslen(pszText);
    // The space left must exceed the text by one for the NUL. For example, with cchBuffer 10 and 6
    // units used, a 4-unit text fails (4 >= 4), while a 3-unit text fits and puts its NUL at index
    // 9.
    if (cchText >= cchBuffer - *pcchUsed)
        return false;
    std::wmemcpy(pszBuffer + *pcchUsed, pszText, cchText);
    *pcchUsed += cchText;
    pszBuffer[*pcchUsed] = L'\0';
    return true;
}

bool Format(wchar_t* pszBuffer, size_t cchBuffer, const wchar_t* const* rgpszParts, size_t cParts)
{
    // With no room even for a NUL, nothing can be written, not even the empty string.
    if (cchBuffer == 0)
        return false;
    pszBuffer[0] = L'\0';
    size_t cchUsed = 0;
    for (size_t i = 0; i < cParts; ++i)
    {
        if (!Append(pszBuffer, cchBuffer, &cchUsed, rgpszParts[i]))
        {
            // Append may have left earlier parts in place, so the buffer is emptied to keep the
            // whole-or-nothing rule.
            pszBuffer[0] = L'\0';
            return false;
        }
    }
    return true;
}
}

bool FormatEnumScope(wchar_t* pszBuffer, size_t cchBuffer, const wchar_t* pszReader)
{
    const wchar_t* rgpszParts[] = {L"\\\\.\\", pszReader, L"\\"};
    return Format(pszBuffer, cchBuffer, rgpszParts, 3);
}

bool FormatKeyPath(wchar_t* pszBuffer, size_t cchBuffer, const wchar_t* pszReader, const wchar_t* pszKey)
{
    const wchar_t* rgpszParts[] = {L"\\\\.\\", pszReader, L"\\", pszKey};
    return Format(pszBuffer, cchBuffer, rgpszParts, 4);
}
