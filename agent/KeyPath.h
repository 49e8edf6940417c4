#pragma once
// Names that the smart-card key storage provider understands: "\\.\<reader>\" scopes an enumeration
// to one reader, "\\.\<reader>\<key>" names one key. Both must fit a buffer whole, or not be made at all.
#include <cstddef>

constexpr size_t kKeyPathChars = 260;

// False, with an empty buffer, when the result and its NUL do not fit cchBuffer units.
bool FormatEnumScope(wchar_t* pszBuffer, size_t cchBuffer, const wchar_t* pszReader);
bool FormatKeyPath(wchar_t* pszBuffer, size_t cchBuffer, const wchar_t* pszReader, const wchar_t* pszKey);
